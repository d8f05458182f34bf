// BATTERY_ID_PROTOCOL: whether battery 1, battery 2 or either carries the reference
// identification.
#pragma once

#include "uefi/base.h"

struct BATTERY_ID_PROTOCOL {
  // Type 0 = either battery, 1 = battery 1, 2 = battery 2.
  UINT8(EFIAPI* QueryBatteryMatch)(UINT64 Type);
};

#if defined(__x86_64__)
static_assert(offsetof(BATTERY_ID_PROTOCOL, QueryBatteryMatch) == 0);
static_assert(sizeof(BATTERY_ID_PROTOCOL) == 8);
#endif

inline constexpr EFI_GUID BATTERY_ID_PROTOCOL_GUID = {
    0x6B24EC55, 0x0FD1, 0x4F66, {0xBD, 0xEF, 0x23, 0xA2, 0xA1, 0x94, 0xAB, 0xDE}};
