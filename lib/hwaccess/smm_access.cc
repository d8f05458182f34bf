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
  return IoIn<UINT8>(Port);
}
UINT16 IoRead16(UINT16 Port) {
  return IoIn<UINT16>(Port);
}
UINT32 IoRead32(UINT16 Port) {
  return IoIn<UINT32>(Port);
}
void IoWrite8(UINT16 Port, UINT8 Value) {
  IoOut<UINT8>(Port, Value);
}
void IoWrite16(UINT16 Port, UINT16 Value) {
  IoOut<UINT16>(Port, Value);
}
void IoWrite32(UINT16 Port, UINT32 Value) {
  IoOut<UINT32>(Port, Value);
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

UINT32 RootPortSecondaryBus(UINT8 RootPortFunction) {
  const PciLocation rootPort = {0, kPchRootPortDevice, RootPortFunction, kPciVendorDevice};
  if (PciCfgRead32(rootPort) == kPciAbsent) {
    return 0;
  }
  const UINT32 busNumbers = PciCfgRead32(rootPort.At(kPciBridgeBusNumbers));
  return FieldOf(kPciBridgeSecondaryBus, busNumbers);
}
