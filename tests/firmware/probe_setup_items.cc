// A Framework SMM driver that carries the setup item store: in its SMRAM run it locates the SMM
// variable services for the store, as the store's real user does, and publishes the two read
// operations.
#include "probe_protocols.h"
#include "setupitems/setup_items.h"
#include "startup/module_lib.h"

namespace {

EFI_STATUS EFIAPI ProbeReadSetupItem(UINT32 Id, void* Buffer, UINT8 Size) {
  return ReadSetupItem(Id, Buffer, Size);
}
EFI_STATUS EFIAPI ProbeReadSetupItemCached(UINT32 Id, void* Buffer, UINT8 Size) {
  return ReadSetupItemCached(Id, Buffer, Size);
}

constinit PROBE_SETUP_ITEMS_PROTOCOL Probe = {
    .BootstrapStatus = EFI_SUCCESS,
    .LocateStatus = EFI_SUCCESS,
    .ReadSetupItem = ProbeReadSetupItem,
    .ReadSetupItemCached = ProbeReadSetupItemCached,
};

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN inSmm = FALSE;
  Probe.BootstrapStatus = SmmDriverBootstrap(ImageHandle, SystemTable, &inSmm);
  if (EFI_ERROR(Probe.BootstrapStatus) || !inSmm) {
    return Probe.BootstrapStatus;
  }
  // Published even when the variable services are absent, so that reads without them can be
  // seen to fail cleanly.
  Probe.LocateStatus = LibBootServices->LocateProtocol(
      &SMM_VARIABLE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&SetupVariableProtocol));
  return LibBootServices->InstallProtocolInterface(&ImageHandle, &PROBE_SETUP_ITEMS_PROTOCOL_GUID,
                                                   EFI_NATIVE_INTERFACE, &Probe);
}
