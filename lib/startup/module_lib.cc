/*
 * Publishes the firmware tables through globals that stay null until ModuleLibInit runs.
 */
#include "startup/module_lib.h"

constinit EFI_SYSTEM_TABLE* LibSystemTable = nullptr;
constinit EFI_BOOT_SERVICES* LibBootServices = nullptr;
constinit EFI_RUNTIME_SERVICES* LibRuntimeServices = nullptr;

EFI_STATUS ModuleLibInit(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE* SystemTable) {
  LibSystemTable = SystemTable;
  // Both service pointers are read through SystemTable, which must not be null.
  LibBootServices = SystemTable->BootServices;
  LibRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}
