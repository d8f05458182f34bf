// LAN_SLEEP_PROTOCOL: the LAN controller's sleep-entry and power-policy handlers, called from
// SMM. The interface lives in SMRAM; its layout is fixed for callers outside this firmware.
#pragma once

#include "uefi/base.h"

struct LAN_SLEEP_PROTOCOL {
  void(EFIAPI* PrepareForSleep)(LAN_SLEEP_PROTOCOL* This, UINT32* SleepType);
  void(EFIAPI* ApplyPowerPolicy)(LAN_SLEEP_PROTOCOL* This);
  UINT8 Config;
};

#if defined(__x86_64__)
static_assert(offsetof(LAN_SLEEP_PROTOCOL, PrepareForSleep) == 0);
static_assert(offsetof(LAN_SLEEP_PROTOCOL, ApplyPowerPolicy) == 8);
static_assert(offsetof(LAN_SLEEP_PROTOCOL, Config) == 16);
#endif

// Config bits.
inline constexpr UINT8 LAN_CFG_PRESENT = 0x01;
inline constexpr UINT8 LAN_CFG_ENABLED = 0x02;
inline constexpr UINT8 LAN_CFG_SETUP_WAKE = 0x04;
inline constexpr UINT8 LAN_CFG_SETUP_WAKE_NO_BOARD_ARM = 0x08;
inline constexpr UINT8 LAN_CFG_PME_WAKE_NO_BOARD_ARM = 0x10;

inline constexpr EFI_GUID LAN_SLEEP_PROTOCOL_GUID = {
    0x9493971A, 0x7DD9, 0x4B59, {0xBF, 0x4B, 0xC7, 0x34, 0x39, 0x57, 0xD6, 0xF7}};
