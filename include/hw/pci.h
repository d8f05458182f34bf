// PCI configuration space as every function has it: configuration mechanism #1 on ports
// 0xCF8/0xCFC, the header registers the modules use (type 0 and the type-1 bridge header), and
// the power-management capability's control/status register.
#pragma once

#include "hw/bits.h"

// ---- Configuration mechanism #1. The address port selects a whole dword; a narrower data access
// reaches that dword's lowest byte or word at 0xCFC.
inline constexpr UINT16 kPciConfigAddressPort = 0x0CF8;
inline constexpr UINT16 kPciConfigDataPort = 0x0CFC;
inline constexpr UINT32 kPciConfigEnable = Bit(31);
inline constexpr UINT32 kPciConfigBus = Bits(23, 16);
inline constexpr UINT32 kPciConfigDevice = Bits(15, 11);
inline constexpr UINT32 kPciConfigFunction = Bits(10, 8);
inline constexpr UINT32 kPciConfigRegister = Bits(7, 0);

// ---- Header, both types.
inline constexpr UINT16 kPciVendorDevice = 0x00; // VID (15:0), DID (31:16)
inline constexpr UINT32 kPciAbsent = 0xFFFFFFFF; // what a function that does not answer reads

inline constexpr UINT16 kPciCommand = 0x04; // CMD (15:0), STS (31:16)
inline constexpr UINT32 kPciCommandIoSpace = Bit(0);
inline constexpr UINT32 kPciCommandMemorySpace = Bit(1);
inline constexpr UINT32 kPciCommandBusMaster = Bit(2);

inline constexpr UINT16 kPciBar0 = 0x10;
inline constexpr UINT32 kPciIoBarFlags = Bits(1, 0); // I/O space indicator and reserved bit
inline constexpr UINT32 kPciIoBarAddress = ~kPciIoBarFlags;

// ---- Type 0 header.
inline constexpr UINT16 kPciSubsystemIds = 0x2C; // SVID (15:0), SID (31:16)

// ---- Type 1 header (PCI-to-PCI bridges).
inline constexpr UINT16 kPciBridgeBusNumbers = 0x18;
inline constexpr UINT32 kPciBridgePrimaryBus = Bits(7, 0);
inline constexpr UINT32 kPciBridgeSecondaryBus = Bits(15, 8);
inline constexpr UINT32 kPciBridgeSubordinateBus = Bits(23, 16);
inline constexpr UINT16 kPciBridgeIoBaseLimit = 0x1C;     // I/O base (7:0), I/O limit (15:8)
inline constexpr UINT16 kPciBridgeMemoryBaseLimit = 0x20; // memory base (15:0), limit (31:16)

// ---- Power-management capability: control/status (PMCSR), 16 bits.
inline constexpr UINT32 kPmcsrPowerState = Bits(1, 0);
inline constexpr UINT32 kPmcsrD0 = FieldValue(kPmcsrPowerState, 0);
inline constexpr UINT32 kPmcsrD3Hot = FieldValue(kPmcsrPowerState, 3);
inline constexpr UINT32 kPmcsrPmeEnable = Bit(8);
inline constexpr UINT32 kPmcsrPmeStatus = Bit(15); // write one to clear
