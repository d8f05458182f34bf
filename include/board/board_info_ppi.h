// BOARD_INFO_PPI: the board's own description in PEI.
#pragma once

#include "uefi/base.h"

struct BOARD_INFO_PPI {
  UINT32 Reserved;
  UINT32 BoardIndex;
};

static_assert(offsetof(BOARD_INFO_PPI, BoardIndex) == 4);

inline constexpr EFI_GUID BOARD_INFO_PPI_GUID = {
    0xB992BB36, 0xFAEE, 0x45E6, {0xAD, 0x85, 0xDC, 0xFD, 0xFE, 0x4A, 0xE3, 0x96}};
