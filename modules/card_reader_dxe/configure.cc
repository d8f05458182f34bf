// The card reader's vendor configuration registers, programmed under its write lock with the
// root port's command register opened for the length of the sequence.
#include "board/board_settings.h"
#include "card_reader_dxe.h"

BOOLEAN CardReaderIdentified() {
  return PciCfgRead32(CardReaderFn0(kPciVendorDevice)) == kCardReaderIdentity;
}

void ConfigureCardReader() {
  const UINT32 savedCommand = PciCfgRead32(kCardReaderRootPort.At(kPciCommand));
  PciCfgWrite32(kCardReaderRootPort.At(kPciCommand),
                savedCommand | kPciCommandIoSpace | kPciCommandMemorySpace | kPciCommandBusMaster);

  PciCfgAnd32(CardReaderFn0(kCrLock), ~kCrWriteLock);
  PciCfgWrite32(CardReaderFn0(kCrSubsystemIdWrite), CardReaderSubsystemIdFn0);
  PciCfgWrite32(CardReaderFn1(kCrSubsystemIds), CardReaderSubsystemIdFn1);
  PciCfgAndThenOr32(CardReaderFn0(kCrConfigF4), ~kCrF4Bits19To18,
                    FieldValue(kCrF4Bits19To18, 0b10));
  PciCfgOr32(CardReaderFn0(kCrConfigD8), kCrD8Bit30);
  PciCfgAnd32(CardReaderFn0(kCrConfigE8), ~kCrE8Bits3To2);
  PciCfgAndThenOr32(CardReaderFn0(kCrConfigF4), ~kCrF4Bits13To10,
                    FieldValue(kCrF4Bits13To10, 0b1101));
  PciCfgOr32(CardReaderFn0(kCrConfig90), kCr90Bits1To0);
  PciCfgOr32(CardReaderFn1(kCrConfig90), kCr90Bits1To0);
  PciCfgOr32(CardReaderFn0(kCrConfigF4), kCrF4Bit1);
  PciCfgOr32(CardReaderFn0(kCrConfig90), kCr90Bit8);
  PciCfgAnd32(CardReaderFn1(kCrConfig90), ~kCr90Bit8);
  PciCfgOr32(CardReaderFn0(kCrConfigF0), kCrF0Bits14To12);
  PciCfgOr32(CardReaderFn0(kCrLock), kCrWriteLock);

  // The whole dword goes back as read, status half included.
  PciCfgWrite32(kCardReaderRootPort.At(kPciCommand), savedCommand);
}
