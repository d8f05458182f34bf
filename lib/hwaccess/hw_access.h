// The hardware access primitives, one family for both back-ends: the SMM back-end
// (smm_access.cc, every access one call into the SMM CPU I/O interface of LibSmst, usable only
// in the SMRAM run) and the direct-port back-end (direct_access.cc, the processor's own port
// instructions). An image links exactly one of them. No primitive reports an error.
//
// A PCI location is its own type; the back-end encodes it for configuration mechanism #1. Each
// read-modify-write is visibly one: Or sets bits, And keeps bits, AndThenOr does both, and each
// returns the value it wrote.
#pragma once

#include "hw/pci.h"
#include "uefi/base.h"

// Bus, device, function and register of a PCI configuration location.
struct PciLocation {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT16 Register;

  // Register `Offset` of the same function.
  constexpr PciLocation At(UINT16 Offset) const { return {Bus, Device, Function, Offset}; }
};

// The configuration address the 0xCF8 port takes for a location: enable, bus, device, function
// and the register's low eight bits as given.
constexpr UINT32 PciConfigAddress(PciLocation Location) {
  return kPciConfigEnable | FieldValue(kPciConfigBus, Location.Bus) |
         FieldValue(kPciConfigDevice, Location.Device) |
         FieldValue(kPciConfigFunction, Location.Function) |
         FieldValue(kPciConfigRegister, Location.Register);
}

UINT8 PciCfgRead8(PciLocation Location);
UINT16 PciCfgRead16(PciLocation Location);
UINT32 PciCfgRead32(PciLocation Location);
void PciCfgWrite8(PciLocation Location, UINT8 Value);
void PciCfgWrite16(PciLocation Location, UINT16 Value);
void PciCfgWrite32(PciLocation Location, UINT32 Value);
UINT8 PciCfgOr8(PciLocation Location, UINT8 OrMask);
UINT16 PciCfgOr16(PciLocation Location, UINT16 OrMask);
UINT32 PciCfgOr32(PciLocation Location, UINT32 OrMask);
UINT8 PciCfgAnd8(PciLocation Location, UINT8 AndMask);
UINT16 PciCfgAnd16(PciLocation Location, UINT16 AndMask);
UINT32 PciCfgAnd32(PciLocation Location, UINT32 AndMask);
UINT8 PciCfgAndThenOr8(PciLocation Location, UINT8 AndMask, UINT8 OrMask);
UINT16 PciCfgAndThenOr16(PciLocation Location, UINT16 AndMask, UINT16 OrMask);
UINT32 PciCfgAndThenOr32(PciLocation Location, UINT32 AndMask, UINT32 OrMask);

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
void IoWrite16(UINT16 Port, UINT16 Value);
void IoWrite32(UINT16 Port, UINT32 Value);
UINT8 IoOr8(UINT16 Port, UINT8 OrMask);
UINT16 IoOr16(UINT16 Port, UINT16 OrMask);
UINT32 IoOr32(UINT16 Port, UINT32 OrMask);
UINT8 IoAnd8(UINT16 Port, UINT8 AndMask);
UINT16 IoAnd16(UINT16 Port, UINT16 AndMask);
UINT32 IoAnd32(UINT16 Port, UINT32 AndMask);
UINT8 IoAndThenOr8(UINT16 Port, UINT8 AndMask, UINT8 OrMask);
UINT16 IoAndThenOr16(UINT16 Port, UINT16 AndMask, UINT16 OrMask);
UINT32 IoAndThenOr32(UINT16 Port, UINT32 AndMask, UINT32 OrMask);

// The secondary bus number behind PCH root port 0:28.RootPortFunction, or 0 when the port does
// not answer.
UINT32 RootPortSecondaryBus(UINT8 RootPortFunction);
