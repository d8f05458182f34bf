// The index/data window at I/O 0xFD70/0xFD74 into the embedded controller's register file: an
// index written to 0xFD70 selects the byte that 0xFD74 reads and writes.
#pragma once

#include "hw/bits.h"

inline constexpr UINT16 kEcWindowIndex = 0xFD70;
inline constexpr UINT16 kEcWindowData = 0xFD74;

// Index 0xEE: the board's LAN wake line in bit 5.
inline constexpr UINT8 kEcWindowLanWake = 0xEE;
inline constexpr UINT32 kEcWindowLanWakeEnable = Bit(5);

// Index 0xC1: which batteries are present; 0xD5 and 0xD6: each battery's identification marker.
inline constexpr UINT8 kEcWindowBatteryPresence = 0xC1;
inline constexpr UINT32 kEcWindowBattery1Present = Bit(0);
inline constexpr UINT32 kEcWindowBattery2Present = Bit(1);
inline constexpr UINT8 kEcWindowBattery1Marker = 0xD5;
inline constexpr UINT8 kEcWindowBattery2Marker = 0xD6;
