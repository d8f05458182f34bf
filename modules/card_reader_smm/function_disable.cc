// The PCH's function-disable register in the chipset configuration space: a set bit n + 15
// switches root port n off, and with it everything behind the port.
#include "card_reader_smm.h"

UINT32 ReadChipsetConfigBase() {
  const UINT32 rcba = PciCfgRead32({0, kLpcDevice, kLpcFunction, kLpcRcba});
  // An LPC bridge that does not answer reads all ones: no base, as an unprogrammed one (0).
  return rcba == kPciAbsent ? 0 : rcba & ~kLpcRcbaEnable;
}

// Without a chipset configuration base there is no function-disable register to reach: the
// address would be ordinary memory at 0x3418 (or past 4 GiB), so nothing is read or written.
UINT32 DisableRootPort(UINT8 RootPortNumber) {
  if (ChipsetConfigBase == 0) {
    return 0;
  }
  const UINT64 functionDisable = ChipsetConfigBase + kRcbaFunctionDisable;
  MmioOr32(functionDisable, FunctionDisableRootPort(RootPortNumber));
  return MmioRead32(functionDisable);
}

UINT32 EnableRootPort(UINT8 RootPortNumber) {
  if (ChipsetConfigBase == 0) {
    return 0;
  }
  const UINT64 functionDisable = ChipsetConfigBase + kRcbaFunctionDisable;
  MmioAnd32(functionDisable, ~FunctionDisableRootPort(RootPortNumber));
  return MmioRead32(functionDisable);
}
