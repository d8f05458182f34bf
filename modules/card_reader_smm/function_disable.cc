// The PCH's function-disable register in the chipset configuration space: a set bit n + 15
// switches root port n off, and with it everything behind the port.
#include "card_reader_smm.h"

UINT32 ReadChipsetConfigBase() {
  return PciCfgRead32({0, kLpcDevice, kLpcFunction, kLpcRcba}) & ~kLpcRcbaEnable;
}

UINT32 DisableRootPort(UINT8 RootPortNumber) {
  const UINT64 functionDisable = ChipsetConfigBase + kRcbaFunctionDisable;
  MmioOr32(functionDisable, FunctionDisableRootPort(RootPortNumber));
  return MmioRead32(functionDisable);
}

UINT32 EnableRootPort(UINT8 RootPortNumber) {
  const UINT64 functionDisable = ChipsetConfigBase + kRcbaFunctionDisable;
  MmioAnd32(functionDisable, ~FunctionDisableRootPort(RootPortNumber));
  return MmioRead32(functionDisable);
}
