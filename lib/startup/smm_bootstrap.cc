/*
 * Fills this image's library cells, then uses the SMM base protocol to tell which of its two runs
 * it is in. The same code runs in both: the boot-time copy gets as far as registering itself, and
 * the SMRAM copy stops once it has the SMM system table. Missing SMM base, loaded-image or
 * device-path protocols end the start-up with an error.
 */
#include "startup/module_lib.h"

constinit EFI_SMM_BASE_PROTOCOL* LibSmmBase = nullptr;
constinit EFI_LOADED_IMAGE_PROTOCOL* LibLoadedImage = nullptr;
constinit STATUS_CODE_RUNTIME_PROTOCOL* LibStatusCodeRuntime = nullptr;
constinit SMM_STATUS_CODE_PROTOCOL* LibSmmStatusCode = nullptr;
constinit void* LibHookCell = nullptr;
constinit EFI_SMM_SYSTEM_TABLE* LibSmst = nullptr;
constinit BOOLEAN LibInSmm = FALSE;

EFI_STATUS SmmDriverBootstrap(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                              BOOLEAN* InSmm) {
  // These come first because every lookup below goes through LibBootServices.
  LibSystemTable = SystemTable;
  LibBootServices = SystemTable->BootServices;
  LibRuntimeServices = SystemTable->RuntimeServices;

  EFI_STATUS status = LibBootServices->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<void**>(&LibSmmBase));
  if (EFI_ERROR(status)) {
    return status;
  }

  // The status-code protocols are optional: their absence never fails the start-up.
  LibBootServices->LocateProtocol(&STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void**>(&LibStatusCodeRuntime));
  // This status only gates the hook lookup; the HandleProtocol call below overwrites it, so
  // neither failure reaches the caller.
  status = LibBootServices->LocateProtocol(&SMM_STATUS_CODE_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&LibSmmStatusCode));
  if (!EFI_ERROR(status)) {
    SMM_LIB_HOOK_PROTOCOL* hook = nullptr;
    status = LibBootServices->LocateProtocol(&SMM_LIB_HOOK_PROTOCOL_GUID, nullptr,
                                             reinterpret_cast<void**>(&hook));
    if (!EFI_ERROR(status)) {
      hook->ProvideCell(hook, &LibHookCell);
    }
  }

  status = LibBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           reinterpret_cast<void**>(&LibLoadedImage));
  if (EFI_ERROR(status)) {
    return status;
  }

  // Leaving here keeps LibInSmm FALSE and LibSmst null, and registers nothing.
  if (InSmm == nullptr) {
    return EFI_SUCCESS;
  }

  // The returned status is not checked, so the caller's preset FALSE stands if nothing is written.
  LibSmmBase->InSmm(LibSmmBase, InSmm);
  LibInSmm = *InSmm;

  if (*InSmm) {
    // SMRAM run: from here on the SMM primitives reach the hardware through this table.
    LibSmmBase->GetSmstLocation(LibSmmBase, &LibSmst);
    return EFI_SUCCESS;
  }

  // Boot-time run: hand the same image file to the SMM core, which loads a fresh copy into
  // SMRAM and starts it there.
  EFI_DEVICE_PATH_PROTOCOL* imageFilePath = nullptr;
  status = LibBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                                           reinterpret_cast<void**>(&imageFilePath));
  if (EFI_ERROR(status)) {
    return status;
  }

  EFI_HANDLE smramImageHandle = nullptr;
  // A null source buffer of size 0 makes the core load the image from the device path.
  status = LibSmmBase->Register(LibSmmBase, imageFilePath, nullptr, 0, &smramImageHandle, FALSE);
  if (EFI_ERROR(status)) {
    return status;
  }
  return EFI_SUCCESS;
}
