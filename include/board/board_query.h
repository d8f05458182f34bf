// BOARD_QUERY_PROTOCOL: answers board questions by 16-bit tag.
#pragma once

#include "uefi/base.h"

// Returns a 64-bit value; a negative result is an error status.
using BOARD_QUERY_VALUE = UINT64(EFIAPI*)(UINT16 Tag, UINT64* Output, UINT64* Output2);

struct BOARD_QUERY_PROTOCOL {
  void* Reserved[5];
  BOARD_QUERY_VALUE QueryBoardValue;
};

#if defined(__x86_64__)
static_assert(offsetof(BOARD_QUERY_PROTOCOL, QueryBoardValue) == 0x28);
#endif

inline constexpr UINT16 BOARD_QUERY_TAG_BATTERY_GATE = 0x5555;
inline constexpr UINT16 BOARD_QUERY_TAG_KBC_CODE = 0x424D;

inline constexpr EFI_GUID BOARD_QUERY_PROTOCOL_GUID = {
    0xE402CDFD, 0xD05A, 0x4983, {0xA5, 0xB5, 0x2A, 0xA7, 0x8A, 0x7B, 0x8A, 0x44}};
