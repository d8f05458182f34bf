// A boot-service driver that starts up and publishes the direct-port back-end it links.
#include "hwaccess/direct_access.h"
#include "probe_protocols.h"
#include "startup/module_lib.h"

namespace {

constinit UINT32 ProbeState = 0;

// Holds the addresses of the library cells, so a reader sees their current values. Static storage
// keeps the interface valid after the entry point returns.
constinit PROBE_DXE_PROTOCOL Probe = {
    .InitStatus = EFI_SUCCESS,
    .SystemTableCell = &LibSystemTable,
    .BootServicesCell = &LibBootServices,
    .RuntimeServicesCell = &LibRuntimeServices,
    .StateCell = &ProbeState,
    .Access = &ProbeHwAccess,
};

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // The status goes into the protocol instead of ending the entry point here.
  Probe.InitStatus = ModuleLibInit(ImageHandle, SystemTable);
  return LibBootServices->InstallProtocolInterface(&ImageHandle, &PROBE_DXE_PROTOCOL_GUID,
                                                   EFI_NATIVE_INTERFACE, &Probe);
}
