// BoardPpiPei entry: board index → BOARD_INDEX_HOB → the selected marker PPI.
#include "board/board_info_ppi.h"
#include "board_ppi_pei.h"

EFI_STATUS SelectBoardPpi(const EFI_PEI_SERVICES** PeiServices) {
  void* ppi = nullptr;
  (*PeiServices)->LocatePpi(PeiServices, &BOARD_INFO_PPI_GUID, 0, nullptr, &ppi);
  if (ppi == nullptr) {
    return EFI_LOAD_ERROR;
  }
  const UINT32 boardIndex = static_cast<const BOARD_INFO_PPI*>(ppi)->BoardIndex;

  BOARD_INDEX_HOB* hob = nullptr;
  const EFI_STATUS status =
      (*PeiServices)
          ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(BOARD_INDEX_HOB),
                      reinterpret_cast<void**>(&hob));
  if (EFI_ERROR(status)) {
    return status;
  }
  hob->Header.Name = BOARD_INDEX_HOB_GUID;
  hob->BoardIndex = boardIndex;

  // An index past the table selects no marker: the HOB keeps the index for the later phases,
  // and nothing is handed to InstallPpi.
  if (boardIndex >= kBoardPpiRows) {
    return EFI_UNSUPPORTED;
  }
  return (*PeiServices)->InstallPpi(PeiServices, &BoardPpiTable[boardIndex]);
}

extern "C" EFI_STATUS EFIAPI ModuleEntryPoint(EFI_PEI_FILE_HANDLE /*FileHandle*/,
                                              const EFI_PEI_SERVICES** PeiServices) {
  return SelectBoardPpi(PeiServices);
}
