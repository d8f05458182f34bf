// The flag remembered across boots in the board's byte store.
#include "device_flag_dxe.h"

namespace {

constexpr UINT32 kStoreItemRememberedFlag = 51;
constexpr UINT32 kStoreItemForgetFlag = 43;

} // namespace

void ReconcileRememberedFlag() {
  UINT8 remembered = 0;
  ByteStore->ReadByte(kStoreItemRememberedFlag, &remembered);
  UINT8 forget = 0;
  ByteStore->ReadByte(kStoreItemForgetFlag, &forget);

  if (DeviceFlag == 0 && remembered != 0 && forget == 0) {
    DeviceFlag = 1;
    return;
  }
  if (remembered != DeviceFlag) {
    ByteStore->WriteByte(kStoreItemRememberedFlag, DeviceFlag);
  }
}
