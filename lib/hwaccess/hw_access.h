// The hardware access primitives, one family for both back-ends: the SMM back-end
// (smm_access.cc, every access one call into the SMM CPU I/O interface of LibSmst, usable only
// in the SMRAM run) and the direct-port back-end (direct_access.cc, the processor's own port
// instructions). An image links exactly one of them. No primitive reports an error: the SMM
// back-end never looks at the status of the SMM CPU I/O call, and a read whose call fails yields
// 0, the value its buffer starts with (a read-modify-write goes on with that value).
//
// A PCI location is its own type; the back-end encodes it for configuration mechanism #1. Each
// read-modify-write is visibly one: Or sets bits, And keeps bits, AndThenOr does both, and each
// returns the value it wrote.
#pragma once

#include "hw/pci.h"
#include "uefi/base.h"

// A PCI configuration location: bus, device, function and register, kept as configuration
// mechanism #1 addresses it (enable, bus 23:16, device 15:11, function 10:8, register 7:0), so
// that a location built from constants is one constant and travels in a register. It is its own
// type, never a bare number: only the back-ends take its address apart.
class PciLocation {
public:
  constexpr PciLocation(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register)
      : address_(kPciConfigEnable | FieldValue(kPciConfigBus, Bus) |
                 FieldValue(kPciConfigDevice, Device) | FieldValue(kPciConfigFunction, Function) |
                 FieldValue(kPciConfigRegister, Register)) {}

  // Register `Offset` of the same function.
  constexpr PciLocation At(UINT16 Offset) const {
    return PciLocation((address_ & ~kPciConfigRegister) | FieldValue(kPciConfigRegister, Offset));
  }

  // The address the 0xCF8 port takes: the register's eight bits as given.
  constexpr UINT32 ConfigAddress() const { return address_; }

private:
  constexpr explicit PciLocation(UINT32 Address) : address_(Address) {}

  UINT32 address_;
};
static_assert(sizeof(PciLocation) == 4);
static_assert(PciLocation(0, 28, 3, 0xA4).ConfigAddress() == 0x8000E3A4);
static_assert(PciLocation(2, 0, 0, 0x44).At(0x10).ConfigAddress() == 0x80020010);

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
