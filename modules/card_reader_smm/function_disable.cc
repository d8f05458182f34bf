// The PCH's function-disable register in the chipset configuration space: a set bit n + 15
// switches root port n off, and with it everything behind the port.
#include "card_reader_smm.h"
#include "hwaccess/smm_access.h"

UINT32 ReadChipsetConfigBase() {
  return PciCfgRead32(kLpcRcba) & ~kRcbaEnable;
}

UINT32 DisableRootPort(UINT8 RootPortNumber) {
  const UINT64 functionDisable = ChipsetConfigBase + kFunctionDisable;
  const UINT32 value = MmioRead32(functionDisable);
  MmioWrite32(functionDisable, value | (1u << (RootPortNumber + kFunctionDisableShift)));
  return MmioRead32(functionDisable);
}

UINT32 EnableRootPort(UINT8 RootPortNumber) {
  const UINT64 functionDisable = ChipsetConfigBase + kFunctionDisable;
  const UINT32 value = MmioRead32(functionDisable);
  MmioWrite32(functionDisable, value & ~(1u << (RootPortNumber + kFunctionDisableShift)));
  return MmioRead32(functionDisable);
}
