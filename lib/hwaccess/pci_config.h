// PCI configuration mechanism #1 (ports 0xCF8/0xCFC) and the type-1 header registers the
// primitives read. The address port selects a whole dword; an 8- or 16-bit data access reaches
// that dword's lowest byte or word, so narrow registers are addressed at multiples of 4 and the
// data port is never offset.
#pragma once

#include "uefi/base.h"

inline constexpr UINT16 kPciConfigAddressPort = 0x0CF8;
inline constexpr UINT16 kPciConfigDataPort = 0x0CFC;

inline constexpr UINT32 kPciVendorDeviceRegister = 0x00;
inline constexpr UINT32 kAbsentFunction = 0xFFFFFFFF;

// Bus-number register of a bridge: primary, secondary, subordinate bus, secondary latency.
inline constexpr UINT32 kBridgeBusNumbersRegister = 0x18;
inline constexpr UINT32 kSecondaryBusShift = 8;
inline constexpr UINT32 kBusNumberMask = 0xFF;
