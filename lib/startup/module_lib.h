// Module start-up: the library cells every x64 image keeps, and the two start-up routines.
//
// Every loaded image has its own set of cells, in its own zero-initialised data: the boot-time
// copy and the SMRAM copy of an SMM driver share nothing.
#pragma once

#include "board/smm_lib_hook.h"
#include "board/status_code.h"
#include "uefi/uefi.h"

extern constinit EFI_SYSTEM_TABLE* LibSystemTable;
extern constinit EFI_BOOT_SERVICES* LibBootServices;
extern constinit EFI_RUNTIME_SERVICES* LibRuntimeServices;

// Cells of the SMM drivers only.
extern constinit EFI_SMM_BASE_PROTOCOL* LibSmmBase;
extern constinit EFI_LOADED_IMAGE_PROTOCOL* LibLoadedImage;
extern constinit STATUS_CODE_RUNTIME_PROTOCOL* LibStatusCodeRuntime;
extern constinit SMM_STATUS_CODE_PROTOCOL* LibSmmStatusCode;
extern constinit void* LibHookCell;
extern constinit EFI_SMM_SYSTEM_TABLE* LibSmst;
extern constinit BOOLEAN LibInSmm;

// Boot-service drivers: remembers the system table and its two service tables. Cannot fail.
EFI_STATUS ModuleLibInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// SMM drivers: the Framework way of becoming an SMM driver. On the boot-time run the image is
// handed to the SMM core to be loaded into SMRAM and *InSmm stays FALSE; on the SMRAM run
// *InSmm is TRUE and LibSmst is set. The caller sets *InSmm to FALSE before the call. A null
// InSmm stops after the loaded-image lookup.
EFI_STATUS SmmDriverBootstrap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                              BOOLEAN* InSmm);

// Every image's entry point has this name and convention; the firmware link names it as the
// image's entry and the simulator finds it in a host image.
#define MODULE_ENTRY_POINT extern "C" EFI_STATUS EFIAPI ModuleEntryPoint
