// BYTE_STORE_PROTOCOL: numbered one-byte items kept by the board.
#pragma once

#include "uefi/base.h"

struct BYTE_STORE_PROTOCOL {
  // The byte comes back through Value and the status through the return, so a failed read can be
  // told from any stored byte, 0 and 0xFF included.
  EFI_STATUS(EFIAPI* ReadByte)(UINT32 Index, UINT8* Value);
  EFI_STATUS(EFIAPI* WriteByte)(UINT32 Index, UINT8 Value);
};

#if defined(__x86_64__)
static_assert(offsetof(BYTE_STORE_PROTOCOL, ReadByte) == 0);
static_assert(offsetof(BYTE_STORE_PROTOCOL, WriteByte) == 8);
#endif

inline constexpr EFI_GUID BYTE_STORE_PROTOCOL_GUID = {
    0xB69C2003, 0x6495, 0x4DFB, {0x82, 0x75, 0x2D, 0xD9, 0x88, 0x7F, 0x81, 0x78}};
