// The card reader and its root port as the configuration cycles reach them: addresses, the
// vendor write-lock bracket and the switch to D3hot.
#include "card_reader_smm.h"
#include "hwaccess/smm_access.h"

namespace {

constexpr UINT32 kCfgEnable = 0x80000000;
constexpr UINT32 kBusShift = 16;
constexpr UINT32 kFunctionShift = 8;

// Device 0 on the card reader's bus.
UINT32 CardReaderRegister(UINT32 Function, UINT32 Register) {
  return kCfgEnable | (CardReaderBus << kBusShift) | (Function << kFunctionShift) | Register;
}

} // namespace

UINT32 RootPortRegister(UINT32 Register) {
  return kRootPortCfgBase + (RootPortFunction << kFunctionShift) + Register;
}

UINT32 CardReaderFn0(UINT32 Register) {
  return CardReaderRegister(0, Register);
}

UINT32 CardReaderFn1(UINT32 Register) {
  return CardReaderRegister(1, Register);
}

UINT32 WriteLockRelease() {
  const UINT32 lock = PciCfgRead32(CardReaderFn0(kCrLock));
  PciCfgWrite32(CardReaderFn0(kCrLock), lock & kCrLockClear);
  return lock;
}

void WriteLockRestore(UINT32 Lock) {
  PciCfgWrite32(CardReaderFn0(kCrLock), Lock);
}

void CardReaderPowerOff(UINT32 PmcsrAddress) {
  const UINT8 pmcsr = PciCfgRead8(PmcsrAddress);
  PciCfgWrite8(PmcsrAddress, pmcsr | kCrPmcsrD3Hot);
}
