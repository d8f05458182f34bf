#include "hwaccess/direct_access.h"

#include "cpu/port_io.h"
#include "hw/pch_root_port.h"

namespace {

// The steps every primitive is built from, inlined into each: a primitive is one short run of
// port accesses, not a chain of calls.

template <class T>
[[gnu::always_inline]] inline T PortIn(UINT16 Port) {
  if constexpr (sizeof(T) == 1) {
    return PortIn8(Port);
  } else if constexpr (sizeof(T) == 2) {
    return PortIn16(Port);
  } else {
    return PortIn32(Port);
  }
}

template <class T>
[[gnu::always_inline]] inline void PortOut(UINT16 Port, T Value) {
  if constexpr (sizeof(T) == 1) {
    PortOut8(Port, Value);
  } else if constexpr (sizeof(T) == 2) {
    PortOut16(Port, Value);
  } else {
    PortOut32(Port, Value);
  }
}

// The address port takes the register's dword; a narrower access reaches its byte or word
// through the matching offset of the data port. With the processor's own instructions nothing
// else uses the pair in between, so a read-modify-write selects the address once.
[[gnu::always_inline]] inline UINT16 SelectConfigAddress(PciLocation Location) {
  PortOut<UINT32>(kPciConfigAddressPort, Location.ConfigAddress() & ~Bits(1, 0));
  return static_cast<UINT16>(kPciConfigDataPort + (Location.ConfigAddress() & Bits(1, 0)));
}

template <class T>
[[gnu::always_inline]] inline T IoUpdate(UINT16 Port, T AndMask, T OrMask) {
  const T value = static_cast<T>((PortIn<T>(Port) & AndMask) | OrMask);
  PortOut<T>(Port, value);
  return value;
}

template <class T>
[[gnu::always_inline]] inline T CfgIn(PciLocation Location) {
  return PortIn<T>(SelectConfigAddress(Location));
}

template <class T>
[[gnu::always_inline]] inline void CfgOut(PciLocation Location, T Value) {
  PortOut<T>(SelectConfigAddress(Location), Value);
}

template <class T>
[[gnu::always_inline]] inline T CfgUpdate(PciLocation Location, T AndMask, T OrMask) {
  return IoUpdate<T>(SelectConfigAddress(Location), AndMask, OrMask);
}

} // namespace

UINT8 PciCfgRead8(PciLocation Location) {
  return CfgIn<UINT8>(Location);
}
UINT16 PciCfgRead16(PciLocation Location) {
  return CfgIn<UINT16>(Location);
}
UINT32 PciCfgRead32(PciLocation Location) {
  return CfgIn<UINT32>(Location);
}
void PciCfgWrite8(PciLocation Location, UINT8 Value) {
  CfgOut<UINT8>(Location, Value);
}
void PciCfgWrite16(PciLocation Location, UINT16 Value) {
  CfgOut<UINT16>(Location, Value);
}
void PciCfgWrite32(PciLocation Location, UINT32 Value) {
  CfgOut<UINT32>(Location, Value);
}
UINT8 PciCfgOr8(PciLocation Location, UINT8 OrMask) {
  return CfgUpdate<UINT8>(Location, 0xFF, OrMask);
}
UINT16 PciCfgOr16(PciLocation Location, UINT16 OrMask) {
  return CfgUpdate<UINT16>(Location, 0xFFFF, OrMask);
}
UINT32 PciCfgOr32(PciLocation Location, UINT32 OrMask) {
  return CfgUpdate<UINT32>(Location, 0xFFFFFFFF, OrMask);
}
UINT8 PciCfgAnd8(PciLocation Location, UINT8 AndMask) {
  return CfgUpdate<UINT8>(Location, AndMask, 0);
}
UINT16 PciCfgAnd16(PciLocation Location, UINT16 AndMask) {
  return CfgUpdate<UINT16>(Location, AndMask, 0);
}
UINT32 PciCfgAnd32(PciLocation Location, UINT32 AndMask) {
  return CfgUpdate<UINT32>(Location, AndMask, 0);
}
UINT8 PciCfgAndThenOr8(PciLocation Location, UINT8 AndMask, UINT8 OrMask) {
  return CfgUpdate<UINT8>(Location, AndMask, OrMask);
}
UINT16 PciCfgAndThenOr16(PciLocation Location, UINT16 AndMask, UINT16 OrMask) {
  return CfgUpdate<UINT16>(Location, AndMask, OrMask);
}
UINT32 PciCfgAndThenOr32(PciLocation Location, UINT32 AndMask, UINT32 OrMask) {
  return CfgUpdate<UINT32>(Location, AndMask, OrMask);
}

UINT8 IoRead8(UINT16 Port) {
  return PortIn<UINT8>(Port);
}
UINT16 IoRead16(UINT16 Port) {
  return PortIn<UINT16>(Port);
}
UINT32 IoRead32(UINT16 Port) {
  return PortIn<UINT32>(Port);
}
void IoWrite8(UINT16 Port, UINT8 Value) {
  PortOut<UINT8>(Port, Value);
}
void IoWrite16(UINT16 Port, UINT16 Value) {
  PortOut<UINT16>(Port, Value);
}
void IoWrite32(UINT16 Port, UINT32 Value) {
  PortOut<UINT32>(Port, Value);
}
UINT8 IoOr8(UINT16 Port, UINT8 OrMask) {
  return IoUpdate<UINT8>(Port, 0xFF, OrMask);
}
UINT16 IoOr16(UINT16 Port, UINT16 OrMask) {
  return IoUpdate<UINT16>(Port, 0xFFFF, OrMask);
}
UINT32 IoOr32(UINT16 Port, UINT32 OrMask) {
  return IoUpdate<UINT32>(Port, 0xFFFFFFFF, OrMask);
}
UINT8 IoAnd8(UINT16 Port, UINT8 AndMask) {
  return IoUpdate<UINT8>(Port, AndMask, 0);
}
UINT16 IoAnd16(UINT16 Port, UINT16 AndMask) {
  return IoUpdate<UINT16>(Port, AndMask, 0);
}
UINT32 IoAnd32(UINT16 Port, UINT32 AndMask) {
  return IoUpdate<UINT32>(Port, AndMask, 0);
}
UINT8 IoAndThenOr8(UINT16 Port, UINT8 AndMask, UINT8 OrMask) {
  return IoUpdate<UINT8>(Port, AndMask, OrMask);
}
UINT16 IoAndThenOr16(UINT16 Port, UINT16 AndMask, UINT16 OrMask) {
  return IoUpdate<UINT16>(Port, AndMask, OrMask);
}
UINT32 IoAndThenOr32(UINT16 Port, UINT32 AndMask, UINT32 OrMask) {
  return IoUpdate<UINT32>(Port, AndMask, OrMask);
}

UINT32 RootPortSecondaryBus(UINT8 RootPortFunction) {
  const PciLocation rootPort = {0, kPchRootPortDevice, RootPortFunction, kPciVendorDevice};
  if (PciCfgRead32(rootPort) == kPciAbsent) {
    return 0;
  }
  return FieldOf(kPciBridgeSecondaryBus, PciCfgRead32(rootPort.At(kPciBridgeBusNumbers)));
}
