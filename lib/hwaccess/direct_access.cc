#include "hwaccess/direct_access.h"

#include "cpu/port_io.h"

constinit UINT32 RootPortFunction = 0;

namespace {

constexpr UINT32 kFunctionMask = 0x7;
constexpr UINT32 kFunctionShift = 12;

void SelectConfigAddress(UINT32 PciLinearAddress) {
  IoDirectWrite32(kPciConfigAddressPort, PciLinearToCfgAddress(PciLinearAddress));
}

} // namespace

UINT32 IoDirectRead32(UINT16 Port) {
  return PortIn32(Port);
}

UINT32 IoDirectWrite32(UINT16 Port, UINT32 Value) {
  PortOut32(Port, Value);
  return Value;
}

UINT32 IoDirectSetBits32(UINT16 Port, UINT32 OrMask) {
  const UINT32 value = IoDirectRead32(Port) | OrMask;
  return IoDirectWrite32(Port, value);
}

UINT32 IoDirectMaskBits32(UINT16 Port, UINT32 AndMask) {
  const UINT32 value = IoDirectRead32(Port) & AndMask;
  return IoDirectWrite32(Port, value);
}

UINT32 IoDirectMaskSetBits32(UINT16 Port, UINT32 AndMask, UINT32 OrMask) {
  const UINT32 value = (IoDirectRead32(Port) & AndMask) | OrMask;
  return IoDirectWrite32(Port, value);
}

UINT32 PciDirectRead32(UINT32 PciLinearAddress) {
  SelectConfigAddress(PciLinearAddress);
  return IoDirectRead32(kPciConfigDataPort);
}

UINT32 PciDirectWrite32(UINT32 PciLinearAddress, UINT32 Value) {
  SelectConfigAddress(PciLinearAddress);
  return IoDirectWrite32(kPciConfigDataPort, Value);
}

UINT32 PciDirectSetBits32(UINT32 PciLinearAddress, UINT32 OrMask) {
  SelectConfigAddress(PciLinearAddress);
  return IoDirectSetBits32(kPciConfigDataPort, OrMask);
}

UINT32 PciDirectMaskBits32(UINT32 PciLinearAddress, UINT32 AndMask) {
  SelectConfigAddress(PciLinearAddress);
  return IoDirectMaskBits32(kPciConfigDataPort, AndMask);
}

UINT32 PciDirectMaskSetBits32(UINT32 PciLinearAddress, UINT32 AndMask, UINT32 OrMask) {
  SelectConfigAddress(PciLinearAddress);
  return IoDirectMaskSetBits32(kPciConfigDataPort, AndMask, OrMask);
}

UINT32 RootPortSecondaryBus() {
  const UINT32 rootPort =
      kRootPortLinearBase | ((RootPortFunction & kFunctionMask) << kFunctionShift);
  if (PciDirectRead32(rootPort) == kAbsentFunction) {
    return 0;
  }
  const UINT32 busNumbers = PciDirectRead32(rootPort + kBridgeBusNumbersRegister);
  return (busNumbers >> kSecondaryBusShift) & kBusNumberMask;
}
