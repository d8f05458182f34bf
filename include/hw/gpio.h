// The PCH's GPIO I/O block at 0x800: the three registers that carry the LAN wake line, each in
// its bit 13.
#pragma once

#include "hw/bits.h"

inline constexpr UINT16 kGpioBase = 0x800;
inline constexpr UINT16 kGpio34 = kGpioBase + 0x34;
inline constexpr UINT16 kGpio38 = kGpioBase + 0x38;
inline constexpr UINT16 kGpio64 = kGpioBase + 0x64;
inline constexpr UINT32 kGpioLanWake = Bit(13);
