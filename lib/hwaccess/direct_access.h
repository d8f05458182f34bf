// Direct-port back-end of the hardware access primitives: the processor's own port instructions,
// no firmware service in between. 32-bit operations only; PCI functions are addressed in
// PciLinearAddress form, bus << 20 | device << 15 | function << 12 | register.
#pragma once

#include "hwaccess/pci_config.h"
#include "uefi/base.h"

// PciLinearAddress of bus 0, device 28 (the PCH root ports), function 0, register 0.
inline constexpr UINT32 kRootPortLinearBase = 0xE0000;

// Function number of the root port on bus 0, device 28, that this image serves.
extern constinit UINT32 RootPortFunction;

// The CfgAddress of the 0xCF8 mechanism for a PciLinearAddress. Only dword-aligned registers
// below 0x100 are reachable: the register's low two bits and its bits 11:8 are dropped.
constexpr UINT32 PciLinearToCfgAddress(UINT32 PciLinearAddress) {
  return 0x80000000 | ((PciLinearAddress >> 4) & 0x00FFFF00) | (PciLinearAddress & 0xFC);
}

UINT32 IoDirectRead32(UINT16 Port);
UINT32 IoDirectWrite32(UINT16 Port, UINT32 Value);
UINT32 IoDirectSetBits32(UINT16 Port, UINT32 OrMask);
UINT32 IoDirectMaskBits32(UINT16 Port, UINT32 AndMask);
UINT32 IoDirectMaskSetBits32(UINT16 Port, UINT32 AndMask, UINT32 OrMask);

// Each writes the address port once; reads and writes go to the data port.
UINT32 PciDirectRead32(UINT32 PciLinearAddress);
UINT32 PciDirectWrite32(UINT32 PciLinearAddress, UINT32 Value);
UINT32 PciDirectSetBits32(UINT32 PciLinearAddress, UINT32 OrMask);
UINT32 PciDirectMaskBits32(UINT32 PciLinearAddress, UINT32 AndMask);
UINT32 PciDirectMaskSetBits32(UINT32 PciLinearAddress, UINT32 AndMask, UINT32 OrMask);

// The secondary bus number behind root port 0:28.RootPortFunction (low three bits), or 0 when
// the port is absent.
UINT32 RootPortSecondaryBus();
