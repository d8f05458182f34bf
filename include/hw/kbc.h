// The keyboard controller on ports 0x60 (data) and 0x64 (status when read, command when
// written), and the command this board's controller takes for its configuration byte.
#pragma once

#include "hw/bits.h"

inline constexpr UINT16 kKbcData = 0x60;
inline constexpr UINT16 kKbcStatusCommand = 0x64;
inline constexpr UINT32 kKbcStatusIbf = Bit(1); // input buffer full: the last byte not yet taken

// 0xCA, then 0x20 to select the configuration byte, then its value, each through the data port.
inline constexpr UINT8 kKbcCommandConfig = 0xCA;
inline constexpr UINT8 kKbcConfigSelect = 0x20;
