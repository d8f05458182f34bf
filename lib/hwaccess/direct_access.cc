#include "hwaccess/direct_access.h"

#include "cpu/port_io.h"
#include "hw/pch_root_port.h"

namespace {

// The steps every primitive is built from, inlined into each: a primitive is one short run of
// port accesses, not a chain of calls.

template <class T>
[[gnu::always_inline]] inline T IoIn(UINT16 Port) {
  if constexpr (sizeof(T) == 1) {
    return PortIn8(Port);
  } else if constexpr (sizeof(T) == 2) {
    return PortIn16(Port);
  } else {
    return PortIn32(Port);
  }
}

template <class T>
[[gnu::always_inline]] inline void IoOut(UINT16 Port, T Value) {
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
  IoOut<UINT32>(kPciConfigAddressPort, Location.ConfigAddress() & ~Bits(1, 0));
  return static_cast<UINT16>(kPciConfigDataPort + (Location.ConfigAddress() & Bits(1, 0)));
}

template <class T>
[[gnu::always_inline]] inline T IoUpdate(UINT16 Port, T AndMask, T OrMask) {
  const T value = static_cast<T>((IoIn<T>(Port) & AndMask) | OrMask);
  IoOut<T>(Port, value);
  return value;
}

template <class T>
[[gnu::always_inline]] inline T CfgIn(PciLocation Location) {
  return IoIn<T>(SelectConfigAddress(Location));
}

template <class T>
[[gnu::always_inline]] inline void CfgOut(PciLocation Location, T Value) {
  IoOut<T>(SelectConfigAddress(Location), Value);
}

template <class T>
[[gnu::always_inline]] inline T CfgUpdate(PciLocation Location, T AndMask, T OrMask) {
  return IoUpdate<T>(SelectConfigAddress(Location), AndMask, OrMask);
}

} // namespace

#include "hwaccess/access_family.inc"
