// The ACPI power-management I/O block at 0x1800: the PM timer and the general-purpose event
// registers (GPE0).
#pragma once

#include "hw/bits.h"

inline constexpr UINT16 kAcpiPmBase = 0x1800;

// PM1_TMR: a free-running counter at 3.579545 MHz, 24 bits wide on this board.
inline constexpr UINT16 kPmTimerPort = kAcpiPmBase + 0x08;
inline constexpr UINT32 kPmTimerValue = Bits(23, 0);

// GPE0_STS (write one to clear) and GPE0_EN; bit 9 is the PCI Express wake event.
inline constexpr UINT16 kGpe0Status = kAcpiPmBase + 0x20;
inline constexpr UINT16 kGpe0Enable = kAcpiPmBase + 0x28;
inline constexpr UINT32 kGpe0PciExpressWake = Bit(9);
