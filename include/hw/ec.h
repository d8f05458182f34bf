// The embedded controller's ACPI interface on ports 0x62/0x66 (status and command, data) and the
// layout of its RAM that this board's EC firmware keeps: a request mailbox at 0xE0 and the
// result block behind it.
#pragma once

#include "hw/bits.h"

inline constexpr UINT16 kEcData = 0x62;
inline constexpr UINT16 kEcStatusCommand = 0x66; // read: EC_SC status; write: a command
inline constexpr UINT32 kEcStatusObf = Bit(0);   // output buffer full: a byte waits at 0x62
inline constexpr UINT32 kEcStatusIbf = Bit(1);   // input buffer full: the last byte not yet taken
inline constexpr UINT8 kEcCommandRead = 0x80;    // RD_EC: address in, one byte out
inline constexpr UINT8 kEcCommandWrite = 0x81;   // WR_EC: address in, then one byte in

// EC RAM: a request code written to 0xE0 is answered in the bytes from 0xE1 on, and 0xE0 reads 0
// once the answer is there.
inline constexpr UINT8 kEcRamMailboxRequest = 0xE0;
inline constexpr UINT8 kEcRamMailboxResult = 0xE1;
inline constexpr UINT8 kEcRequestRevision = 0x10;
inline constexpr UINT8 kEcRequestIdentifyBattery1 = 0x03; // battery 2: 0x04
// Below revision 3 the identification's suffix digits are the byte at 0xE4.
inline constexpr UINT8 kEcRamIdSuffix = 0xE4;
