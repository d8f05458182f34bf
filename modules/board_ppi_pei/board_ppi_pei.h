// BoardPpiPei: a 32-bit PEI module that runs in place from flash. It records the board index of
// BOARD_INFO_PPI in BOARD_INDEX_HOB and installs the one marker PPI the index selects. It keeps
// no state and has no writable data: the table below is constant and everything else lives on
// the stack or in the HOB. Private to the module.
#pragma once

#include "protocols/board_index.h"
#include "uefi/pei.h"

// Board indexes 0 to 6 each select one row; every row installs exactly one marker PPI.
inline constexpr UINT32 kBoardPpiRows = 7;
extern const EFI_PEI_PPI_DESCRIPTOR BoardPpiTable[kBoardPpiRows];

#if defined(__i386__)
// As the 32-bit PEI core reads them.
static_assert(sizeof(EFI_STATUS) == 4);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(sizeof(BoardPpiTable) == 7 * 12);
#endif
static_assert(sizeof(BOARD_INDEX_HOB) == 28);

// Reads the board index, creates BOARD_INDEX_HOB and installs the selected marker PPI.
// EFI_LOAD_ERROR without BOARD_INFO_PPI; CreateHob's error; EFI_UNSUPPORTED for an index that
// selects no row (the HOB still records it, and no PPI is installed); else InstallPpi's status.
EFI_STATUS SelectBoardPpi(const EFI_PEI_SERVICES** PeiServices);
