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

// The address port takes the register's dword; a byte or word access reaches its byte or word
// through the matching offset of the data port, naturally aligned. A dword access always moves
// the whole dword at 0xCFC: a register that is not dword-aligned is aligned down, since no bridge
// decodes a dword at 0xCFD-0xCFF.
//
// The pair is one latch shared by every agent: an address written to 0xCF8 between this code's
// address write and its data access would send that access elsewhere. Nothing needs to keep the
// pair quiet here because nothing else drives it in that window: in the boot phase only the boot
// processor runs code, and this back-end enables no interrupt, so no handler comes between the
// two port accesses. A read-modify-write therefore selects the address once.
template <class T>
[[gnu::always_inline]] inline UINT16 SelectConfigAddress(PciLocation Location) {
  IoOut<UINT32>(kPciConfigAddressPort, Location.ConfigAddress() & ~Bits(1, 0));
  const UINT32 byteInDword = Location.ConfigAddress() & Bits(1, 0) & ~UINT32{sizeof(T) - 1};
  return static_cast<UINT16>(kPciConfigDataPort + byteInDword);
}

template <class T>
[[gnu::always_inline]] inline T IoUpdate(UINT16 Port, T AndMask, T OrMask) {
  const T value = static_cast<T>((IoIn<T>(Port) & AndMask) | OrMask);
  IoOut<T>(Port, value);
  return value;
}

template <class T>
[[gnu::always_inline]] inline T CfgIn(PciLocation Location) {
  return IoIn<T>(SelectConfigAddress<T>(Location));
}

template <class T>
[[gnu::always_inline]] inline void CfgOut(PciLocation Location, T Value) {
  IoOut<T>(SelectConfigAddress<T>(Location), Value);
}

template <class T>
[[gnu::always_inline]] inline T CfgUpdate(PciLocation Location, T AndMask, T OrMask) {
  return IoUpdate<T>(SelectConfigAddress<T>(Location), AndMask, OrMask);
}

} // namespace

#include "hwaccess/access_family.inc"
