// The on-board LAN controller: device 0, function 0 on the bus behind its root port. Its
// configuration header (hw/pci.h), the power-management control/status register, and the I/O
// block that BAR0 decodes.
#pragma once

#include "hw/pci.h"

inline constexpr UINT16 kLanIoBar = kPciBar0;
inline constexpr UINT16 kLanPmcsr = 0x44; // the fields of hw/pci.h

// The I/O block: its base is BAR0's address bits 15:8.
inline constexpr UINT32 kLanIoBlockBase = Bits(15, 8);
inline constexpr UINT16 kLanIoUnlock = 0x50;
inline constexpr UINT32 kLanIoUnlockBits = Bits(7, 6);
inline constexpr UINT16 kLanIoWakeControl = 0x54;
inline constexpr UINT32 kLanIoWakeEnable = Bit(5);
// PHY control: a write of bit 31 with a clause 22 basic-control word in 15:0.
inline constexpr UINT16 kLanIoPhyControl = 0x60;
inline constexpr UINT32 kLanPhyWrite = Bit(31);
inline constexpr UINT32 kMiiControlReset = Bit(15);
inline constexpr UINT32 kMiiControlAutoNegotiate = Bit(12);
inline constexpr UINT32 kMiiControlPowerDown = Bit(11);
inline constexpr UINT32 kMiiControlRestartAutoNegotiate = Bit(9);
