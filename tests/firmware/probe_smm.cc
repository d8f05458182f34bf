// A Framework SMM driver that does nothing but start up: it runs the SMM bootstrap and
// publishes, on each run, what the bootstrap left and the SMM back-end it links.
#include "hwaccess/byte_range.h"
#include "hwaccess/smm_access.h"
#include "probe_protocols.h"
#include "startup/module_lib.h"

namespace {

UINT8 EFIAPI ProbePciCfgRead8(UINT32 a) {
  return PciCfgRead8(a);
}
void EFIAPI ProbePciCfgWrite8(UINT32 a, UINT8 v) {
  PciCfgWrite8(a, v);
}
UINT16 EFIAPI ProbePciCfgRead16(UINT32 a) {
  return PciCfgRead16(a);
}
void EFIAPI ProbePciCfgWrite16(UINT32 a, UINT16 v) {
  PciCfgWrite16(a, v);
}
UINT32 EFIAPI ProbePciCfgRead32(UINT32 a) {
  return PciCfgRead32(a);
}
void EFIAPI ProbePciCfgWrite32(UINT32 a, UINT32 v) {
  PciCfgWrite32(a, v);
}
UINT8 EFIAPI ProbeIoRead8(UINT16 p) {
  return IoRead8(p);
}
void EFIAPI ProbeIoWrite8(UINT16 p, UINT8 v) {
  IoWrite8(p, v);
}
UINT16 EFIAPI ProbeIoRead16(UINT16 p) {
  return IoRead16(p);
}
void EFIAPI ProbeIoWrite16(UINT16 p, UINT16 v) {
  IoWrite16(p, v);
}
UINT32 EFIAPI ProbeIoRead32(UINT16 p) {
  return IoRead32(p);
}
void EFIAPI ProbeIoWrite32(UINT16 p, UINT32 v) {
  IoWrite32(p, v);
}
UINT32 EFIAPI ProbeMmioRead32(UINT64 a) {
  return MmioRead32(a);
}
void EFIAPI ProbeMmioWrite32(UINT64 a, UINT32 v) {
  MmioWrite32(a, v);
}
void EFIAPI ProbePmTimerStall(UINT64 us) {
  PmTimerStall(us);
}
UINT32 EFIAPI ProbeRootPortSecondaryBus() {
  return RootPortSecondaryBus();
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
    .RootPortFunctionCell = &RootPortFunction,
    .PciCfgRead8 = ProbePciCfgRead8,
    .PciCfgWrite8 = ProbePciCfgWrite8,
    .PciCfgRead16 = ProbePciCfgRead16,
    .PciCfgWrite16 = ProbePciCfgWrite16,
    .PciCfgRead32 = ProbePciCfgRead32,
    .PciCfgWrite32 = ProbePciCfgWrite32,
    .IoRead8 = ProbeIoRead8,
    .IoWrite8 = ProbeIoWrite8,
    .IoRead16 = ProbeIoRead16,
    .IoWrite16 = ProbeIoWrite16,
    .IoRead32 = ProbeIoRead32,
    .IoWrite32 = ProbeIoWrite32,
    .MmioRead32 = ProbeMmioRead32,
    .MmioWrite32 = ProbeMmioWrite32,
    .PmTimerStall = ProbePmTimerStall,
    .RootPortSecondaryBus = ProbeRootPortSecondaryBus,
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
