// A PEI module that runs in place from flash: it installs one marker PPI from a constant
// descriptor and keeps no writable data.
#include "probe_protocols.h"
#include "uefi/pei.h"

namespace {

constexpr EFI_PEI_PPI_DESCRIPTOR kProbePpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &PROBE_PEIM_PPI_GUID,
    nullptr,
};

} // namespace

extern "C" EFI_STATUS EFIAPI ModuleEntryPoint(EFI_PEI_FILE_HANDLE /*FileHandle*/,
                                              const EFI_PEI_SERVICES** PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &kProbePpi);
}
