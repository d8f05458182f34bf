// BOARD_SIGNAL_PROTOCOL: drives numbered board signals; callable from SMM.
#pragma once

#include "uefi/base.h"

struct BOARD_SIGNAL_PROTOCOL {
  // Holds the first pointer slot, which keeps SetBoardSignal at offset 8 on x86-64; without it
  // callers would fetch the wrong pointer.
  void* Reserved;
  EFI_STATUS(EFIAPI* SetBoardSignal)(UINT32 Signal, UINT32 Level);
};

#if defined(__x86_64__)
static_assert(offsetof(BOARD_SIGNAL_PROTOCOL, SetBoardSignal) == 8);
#endif

inline constexpr EFI_GUID BOARD_SIGNAL_PROTOCOL_GUID = {
    0x9CBC9262, 0x3359, 0x469D, {0x8F, 0x8B, 0x45, 0x70, 0x5D, 0x07, 0x14, 0x69}};
