// BatteryIdDxe entry: finds the board's query and data protocols and installs
// BATTERY_ID_PROTOCOL on the driver's image handle. The scan waits for the first query.
#include "battery_id_dxe.h"
#include "startup/module_lib.h"

constinit BATTERY_ID_PROTOCOL BatteryIdInterface = {
    .QueryBatteryMatch = QueryBatteryMatch,
};
constinit BOARD_QUERY_PROTOCOL* BoardQuery = nullptr;
constinit BOARD_DATA_PROTOCOL* BoardData = nullptr;

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ModuleLibInit(ImageHandle, SystemTable);

  EFI_STATUS status = LibBootServices->LocateProtocol(&BOARD_QUERY_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<void**>(&BoardQuery));
  if (EFI_ERROR(status)) {
    return status;
  }
  status = LibBootServices->LocateProtocol(&BOARD_DATA_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&BoardData));
  if (EFI_ERROR(status)) {
    return status;
  }
  status = LibBootServices->InstallProtocolInterface(&ImageHandle, &BATTERY_ID_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, &BatteryIdInterface);
  if (EFI_ERROR(status)) {
    return status;
  }
  return EFI_SUCCESS;
}
