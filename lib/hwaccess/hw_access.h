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
//
// The address port has no room for a device above 31, a function above 7 or a register above
// 0xFF. A constant location with such a field does not compile: the constructor's refusal is no
// constant expression. At run time the constructor adds no test, so that a location built from a
// variable costs an SMI handler no more than the fields' shifts: a caller whose fields come from
// outside (a call argument) asks Encodable() first and does not touch the bus when it is false.
// Every location the modules build at run time is in range by construction: the bus is a byte,
// the registers are constants and the root-port walk stops at kPchRootPortFunctions.
class PciLocation {
public:
  constexpr PciLocation(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register)
      : address_(kPciConfigEnable | FieldValue(kPciConfigBus, Bus) |
                 FieldValue(kPciConfigDevice, Device) | FieldValue(kPciConfigFunction, Function) |
                 FieldValue(kPciConfigRegister, Register)) {
    if (__builtin_is_constant_evaluated() && !Encodable(Device, Function, Register)) {
      FieldBeyondTheConfigAddress();
    }
  }

  // Whether the address port can carry the fields: bus is a byte and always fits.
  static constexpr bool Encodable(UINT8 Device, UINT8 Function, UINT16 Register) {
    return FitsField(kPciConfigDevice, Device) && FitsField(kPciConfigFunction, Function) &&
           FitsField(kPciConfigRegister, Register);
  }

  // Register `Offset` of the same function.
  constexpr PciLocation At(UINT16 Offset) const {
    if (__builtin_is_constant_evaluated() && !FitsField(kPciConfigRegister, Offset)) {
      FieldBeyondTheConfigAddress();
    }
    return PciLocation((address_ & ~kPciConfigRegister) | FieldValue(kPciConfigRegister, Offset));
  }

  // The address the 0xCF8 port takes: the register's eight bits as given.
  constexpr UINT32 ConfigAddress() const { return address_; }

private:
  constexpr explicit PciLocation(UINT32 Address) : address_(Address) {}

  // Not constexpr: reaching it while a constant is evaluated is the compile error that names
  // the refusal.
  static void FieldBeyondTheConfigAddress() {}

  UINT32 address_;
};
static_assert(sizeof(PciLocation) == 4);
static_assert(PciLocation(0, 28, 3, 0xA4).ConfigAddress() == 0x8000E3A4);
static_assert(PciLocation(2, 0, 0, 0x44).At(0x10).ConfigAddress() == 0x80020010);
static_assert(PciLocation(0xFF, 31, 7, 0xFF).ConfigAddress() == 0x80FFFFFF);
static_assert(PciLocation::Encodable(31, 7, 0xFF) && !PciLocation::Encodable(32, 0, 0) &&
              !PciLocation::Encodable(0, 8, 0) && !PciLocation::Encodable(0, 0, 0x100));

// Whether PciLocation(Bus, Device, Function, Register) is a constant: a location that the address
// port cannot carry is not, so it cannot be a constexpr or constinit location.
template <UINT32 Address>
struct PciConstantAddress {};
template <UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register>
concept PciConstantLocation = requires {
  typename PciConstantAddress<PciLocation(Bus, Device, Function, Register).ConfigAddress()>;
};
static_assert(PciConstantLocation<0, 28, 3, 0xA2>);
static_assert(!PciConstantLocation<0, 28, 3, 0x1A2>);
static_assert(!PciConstantLocation<0, 32, 0, 0x00>);
static_assert(!PciConstantLocation<0, 28, 14, 0x00>);
template <UINT16 Offset>
concept PciConstantOffset = requires {
  typename PciConstantAddress<PciLocation(0, 28, 3, 0).At(Offset).ConfigAddress()>;
};
static_assert(PciConstantOffset<0xFF> && !PciConstantOffset<0x100>);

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
// not answer or RootPortFunction is above 7 (no function the address port can select).
UINT32 RootPortSecondaryBus(UINT8 RootPortFunction);
