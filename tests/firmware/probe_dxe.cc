// A boot-service driver that starts up and publishes the direct-port back-end it links.
#include "hwaccess/direct_access.h"
#include "probe_protocols.h"
#include "startup/module_lib.h"

namespace {

UINT32 EFIAPI ProbeIoDirectRead32(UINT16 p) {
  return IoDirectRead32(p);
}
UINT32 EFIAPI ProbeIoDirectWrite32(UINT16 p, UINT32 v) {
  return IoDirectWrite32(p, v);
}
UINT32 EFIAPI ProbePciDirectRead32(UINT32 a) {
  return PciDirectRead32(a);
}
UINT32 EFIAPI ProbePciDirectWrite32(UINT32 a, UINT32 v) {
  return PciDirectWrite32(a, v);
}
UINT32 EFIAPI ProbePciDirectSetBits32(UINT32 a, UINT32 o) {
  return PciDirectSetBits32(a, o);
}
UINT32 EFIAPI ProbePciDirectMaskBits32(UINT32 a, UINT32 m) {
  return PciDirectMaskBits32(a, m);
}
UINT32 EFIAPI ProbePciDirectMaskSetBits32(UINT32 a, UINT32 m, UINT32 o) {
  return PciDirectMaskSetBits32(a, m, o);
}
UINT32 EFIAPI ProbeRootPortSecondaryBus() {
  return RootPortSecondaryBus();
}

constinit PROBE_DXE_PROTOCOL Probe = {
    .InitStatus = EFI_SUCCESS,
    .SystemTableCell = &LibSystemTable,
    .BootServicesCell = &LibBootServices,
    .RuntimeServicesCell = &LibRuntimeServices,
    .RootPortFunctionCell = &RootPortFunction,
    .IoDirectRead32 = ProbeIoDirectRead32,
    .IoDirectWrite32 = ProbeIoDirectWrite32,
    .PciDirectRead32 = ProbePciDirectRead32,
    .PciDirectWrite32 = ProbePciDirectWrite32,
    .PciDirectSetBits32 = ProbePciDirectSetBits32,
    .PciDirectMaskBits32 = ProbePciDirectMaskBits32,
    .PciDirectMaskSetBits32 = ProbePciDirectMaskSetBits32,
    .RootPortSecondaryBus = ProbeRootPortSecondaryBus,
};

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  Probe.InitStatus = ModuleLibInit(ImageHandle, SystemTable);
  return LibBootServices->InstallProtocolInterface(&ImageHandle, &PROBE_DXE_PROTOCOL_GUID,
                                                   EFI_NATIVE_INTERFACE, &Probe);
}
