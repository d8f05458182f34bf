// DeviceFlagDxe entry: detects the flagged device, sets the board-data indications when Setup
// allows them, reconciles the remembered flag and installs DEVICE_FLAG_PROTOCOL on the image
// handle. Any failure before the installation leaves the protocol uninstalled.
#include "board/setup_variable.h"
#include "device_flag_dxe.h"
#include "protocols/device_flag.h"
#include "startup/module_lib.h"

constinit UINT8 DeviceFlag = 0;

constinit BOARD_DATA_PROTOCOL* BoardData = nullptr;
constinit DEVICE_ID_PROTOCOL* DeviceId = nullptr;
constinit BYTE_STORE_PROTOCOL* ByteStore = nullptr;

namespace {

// "Setup" byte 0x11B: 0 allows the board-data indications.
constexpr UINTN kSetupIndicationsAllowed = 0x11B;

// BoardDataArea2 FeatureBits: bit 10 tells later readers the device is on board.
constexpr UINT32 kFeatureDevicePresent = 0x00000400;

// A variable too short to hold byte 0x11B does not allow the indications.
bool SetupAllowsIndications(const UINT8* Setup, UINTN Size) {
  return Size > kSetupIndicationsAllowed && Setup[kSetupIndicationsAllowed] == 0;
}

void SetBoardIndications() {
  BOARD_DATA_AREA2* area2 = BoardData->BoardDataArea2;
  area2->FeatureBits = area2->FeatureBits | kFeatureDevicePresent;
  area2->DeviceDetected = 1;
}

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ModuleLibInit(ImageHandle, SystemTable);

  EFI_STATUS status = LibBootServices->LocateProtocol(&BOARD_DATA_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<void**>(&BoardData));
  if (EFI_ERROR(status)) {
    return status;
  }
  status = LibBootServices->LocateProtocol(&DEVICE_ID_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&DeviceId));
  if (EFI_ERROR(status)) {
    return status;
  }
  status = LibBootServices->LocateProtocol(&BYTE_STORE_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&ByteStore));
  if (EFI_ERROR(status)) {
    return status;
  }

  // Zeroed, so that no byte the variable did not fill is ever read as Setup's.
  UINT8 setup[kSetupVariableSize] = {};
  UINTN setupSize = sizeof(setup);
  status =
      LibRuntimeServices->GetVariable(u"Setup", &SETUP_VARIABLE_GUID, nullptr, &setupSize, setup);
  if (EFI_ERROR(status)) {
    return status;
  }

  if (FlaggedDeviceReported()) {
    DeviceFlag = 1;
    if (SetupAllowsIndications(setup, setupSize)) {
      SetBoardIndications();
    }
  }

  ReconcileRememberedFlag();

  return LibBootServices->InstallProtocolInterface(&ImageHandle, &DEVICE_FLAG_PROTOCOL_GUID,
                                                   EFI_NATIVE_INTERFACE, &DeviceFlag);
}
