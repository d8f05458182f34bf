// The device whose presence the flag publishes, by the identifier pair the board reports.
#include "board/board_settings.h"
#include "device_flag_dxe.h"

namespace {

constexpr UINT8 kDeviceSelector = 10;

} // namespace

const DEVICE_ID_ROW DeviceIdTable[kDeviceIdRows] = {
    {DeviceFlagVendorId, DeviceFlagProductId},
};

bool FlaggedDeviceReported() {
  // Cleared first, so that a failed call reads as no device.
  UINT16 vendorId = 0;
  UINT16 productId = 0;
  DeviceId->GetDeviceIds(kDeviceSelector, &vendorId, &productId);
  if (vendorId == 0) {
    return false;
  }
  for (const DEVICE_ID_ROW& row : DeviceIdTable) {
    if (row.VendorId == vendorId && row.ProductId == productId) {
      return true;
    }
  }
  return false;
}
