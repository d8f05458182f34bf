// The card reader as the configuration cycles reach it: its two functions, the vendor
// write-lock bracket and the switch to D3hot.
#include "card_reader_smm.h"

UINT32 WriteLockRelease() {
  const UINT32 lock = PciCfgRead32(CardReaderFn0(kCrLock));
  PciCfgWrite32(CardReaderFn0(kCrLock), lock & ~kCrWriteLock);
  return lock;
}

void WriteLockRestore(UINT32 Lock) {
  PciCfgWrite32(CardReaderFn0(kCrLock), Lock);
}

void CardReaderPowerOff(PciLocation Pmcsr) {
  PciCfgOr8(Pmcsr, kPmcsrD3Hot);
}
