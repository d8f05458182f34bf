// A Framework SMM driver that does nothing but start up: it runs the SMM bootstrap and
// publishes, on each run, what the bootstrap left and the SMM back-end it links.
#include "hwaccess/byte_range.h"
#include "hwaccess/smm_access.h"
#include "probe_protocols.h"
#include "startup/module_lib.h"

namespace {

constinit UINT32 ProbeState = 0;

UINT32 EFIAPI ProbeMmioRead32(UINT64 a) {
  return MmioRead32(a);
}
void EFIAPI ProbeMmioWrite32(UINT64 a, UINT32 v) {
  MmioWrite32(a, v);
}
void EFIAPI ProbePmTimerStall(UINT64 us) {
  PmTimerStall(us);
}
void* EFIAPI ProbeFillBytes(void* b, UINT8 v, UINTN n) {
  return FillBytes(b, v, n);
}
void EFIAPI ProbeClearBytes(void* b, UINTN n) {
  ClearBytes(b, n);
}

constinit PROBE_SMM_PROTOCOL Probe = {
    .BootstrapStatus = EFI_SUCCESS,
    .InSmm = FALSE,
    .SystemTableCell = &LibSystemTable,
    .BootServicesCell = &LibBootServices,
    .RuntimeServicesCell = &LibRuntimeServices,
    .SmmBaseCell = &LibSmmBase,
    .LoadedImageCell = &LibLoadedImage,
    .StatusCodeRuntimeCell = &LibStatusCodeRuntime,
    .SmmStatusCodeCell = &LibSmmStatusCode,
    .HookCell = &LibHookCell,
    .SmstCell = &LibSmst,
    .InSmmCell = &LibInSmm,
    .StateCell = &ProbeState,
    .Access = &ProbeHwAccess,
    .MmioRead32 = ProbeMmioRead32,
    .MmioWrite32 = ProbeMmioWrite32,
    .PmTimerStall = ProbePmTimerStall,
    .FillBytes = ProbeFillBytes,
    .ClearBytes = ProbeClearBytes,
};

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN inSmm = FALSE;
#if defined(PROBE_NULL_IN_SMM)
  Probe.BootstrapStatus = SmmDriverBootstrap(ImageHandle, SystemTable, nullptr);
#else
  Probe.BootstrapStatus = SmmDriverBootstrap(ImageHandle, SystemTable, &inSmm);
#endif
  Probe.InSmm = inSmm;
  // Published through the boot services the system table gave, whatever the bootstrap did.
  return SystemTable->BootServices->InstallProtocolInterface(&ImageHandle, &PROBE_SMM_PROTOCOL_GUID,
                                                             EFI_NATIVE_INTERFACE, &Probe);
}
