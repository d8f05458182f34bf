#include "hwaccess/smm_access.h"

#include "hw/pch_root_port.h"
#include "startup/module_lib.h"

namespace {

// The steps every primitive is built from, inlined into each: a primitive is one short run of
// port accesses, not a chain of calls.

[[gnu::always_inline]] inline EFI_SMM_CPU_IO_INTERFACE* SmmCpuIo() {
  return &LibSmst->SmmIo;
}

template <class T>
constexpr EFI_SMM_IO_WIDTH WidthOf() {
  return sizeof(T) == 1 ? SMM_IO_UINT8 : sizeof(T) == 2 ? SMM_IO_UINT16 : SMM_IO_UINT32;
}

template <class T>
[[gnu::always_inline]] inline T IoIn(UINT16 Port) {
  T value = 0;
  SmmCpuIo()->Io.Read(SmmCpuIo(), WidthOf<T>(), Port, 1, &value);
  return value;
}

template <class T>
[[gnu::always_inline]] inline void IoOut(UINT16 Port, T Value) {
  SmmCpuIo()->Io.Write(SmmCpuIo(), WidthOf<T>(), Port, 1, &Value);
}

// A configuration access is the address at 0xCF8, then the data port at the access's own width.
template <class T>
[[gnu::always_inline]] inline T CfgIn(PciLocation Location) {
  IoOut<UINT32>(kPciConfigAddressPort, Location.ConfigAddress());
  return IoIn<T>(kPciConfigDataPort);
}

template <class T>
[[gnu::always_inline]] inline void CfgOut(PciLocation Location, T Value) {
  IoOut<UINT32>(kPciConfigAddressPort, Location.ConfigAddress());
  IoOut<T>(kPciConfigDataPort, Value);
}

// Read-modify-writes are a whole read and a whole write: through SmmIo there is no holding the
// address between the two.
template <class T>
[[gnu::always_inline]] inline T CfgUpdate(PciLocation Location, T AndMask, T OrMask) {
  const T value = static_cast<T>((CfgIn<T>(Location) & AndMask) | OrMask);
  CfgOut<T>(Location, value);
  return value;
}

template <class T>
[[gnu::always_inline]] inline T IoUpdate(UINT16 Port, T AndMask, T OrMask) {
  const T value = static_cast<T>((IoIn<T>(Port) & AndMask) | OrMask);
  IoOut<T>(Port, value);
  return value;
}

} // namespace

#include "hwaccess/access_family.inc"

UINT32 MmioRead32(UINT64 Address) {
  UINT32 value = 0;
  SmmCpuIo()->Mem.Read(SmmCpuIo(), SMM_IO_UINT32, Address, 1, &value);
  return value;
}

void MmioWrite32(UINT64 Address, UINT32 Value) {
  SmmCpuIo()->Mem.Write(SmmCpuIo(), SMM_IO_UINT32, Address, 1, &Value);
}

UINT32 MmioOr32(UINT64 Address, UINT32 OrMask) {
  const UINT32 value = MmioRead32(Address) | OrMask;
  MmioWrite32(Address, value);
  return value;
}

UINT32 MmioAnd32(UINT64 Address, UINT32 AndMask) {
  const UINT32 value = MmioRead32(Address) & AndMask;
  MmioWrite32(Address, value);
  return value;
}
