// The PCH's LPC bridge (bus 0, device 31, function 0): the power-management configuration
// dwords at 0xA0 and 0xA4, the chipset configuration base (RCBA) and the chipset configuration
// registers behind it; and the software SMI command port the PCH decodes.
#pragma once

#include "hw/bits.h"

inline constexpr UINT8 kLpcDevice = 31;
inline constexpr UINT8 kLpcFunction = 0;

inline constexpr UINT16 kLpcPmConfigA0 = 0xA0;
inline constexpr UINT32 kLpcA0RootPortWake = Bit(10);
inline constexpr UINT32 kLpcA0BoardWake = Bit(28) | Bit(30);
// The same dword reached through the address of its third byte: the configuration cycle still
// carries the whole dword, whose bit 27 (bit 3 of 0xA3) is the LPC wake bit.
inline constexpr UINT16 kLpcPmConfigA2 = 0xA2;
inline constexpr UINT32 kLpcA2WakeBit = Bit(27);
inline constexpr UINT16 kLpcPmConfigA4 = 0xA4;
inline constexpr UINT32 kLpcA4BoardWake = Bit(0);

// RCBA: the chipset configuration registers' memory base (31:14) and its decode enable.
inline constexpr UINT16 kLpcRcba = 0xF0;
inline constexpr UINT32 kLpcRcbaEnable = Bit(0);

// Function disable, in the chipset configuration space: bit n + 15 switches root port n (1-8)
// off, and with it everything behind it.
inline constexpr UINT32 kRcbaFunctionDisable = 0x3418;
constexpr UINT32 FunctionDisableRootPort(UINT8 RootPortNumber) {
  return Bit(RootPortNumber + 15u);
}

// APM control: a byte written here raises a software SMI.
inline constexpr UINT16 kApmControlPort = 0xB2;
