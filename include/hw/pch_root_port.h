// The PCH's PCI Express root ports: bus 0, device 28, functions 0-7, each a PCI-to-PCI bridge
// (hw/pci.h) with the PCH's own registers below.
#pragma once

#include "hw/pci.h"

inline constexpr UINT8 kPchRootPortDevice = 28;
inline constexpr UINT8 kPchRootPortFunctions = 8;

// Root Status (RSTS): the requester of the last PME message (15:0), PME status (write one to
// clear) and PME pending.
inline constexpr UINT16 kRootPortRootStatus = 0x60;
inline constexpr UINT32 kRootStatusPmeStatus = Bit(16);

// The power-management capability's control/status register, with the fields of hw/pci.h.
inline constexpr UINT16 kRootPortPmcsr = 0xA4;

// Port configuration dwords without another name: 0xD8 holds the port's wake enable in bit 0,
// 0xDC is written with its bit 31 when the port's PME state is cleared.
inline constexpr UINT16 kRootPortConfigD8 = 0xD8;
inline constexpr UINT32 kRootPortWakeEnable = Bit(0);
inline constexpr UINT16 kRootPortConfigDC = 0xDC;
inline constexpr UINT32 kRootPortConfigDCBit31 = Bit(31);
