// CARD_READER_RESTORE_PROTOCOL.Restore: writes the configuration captured at boot back into the
// card reader, the root port pointed at the boot-time buses with a temporary memory window, and
// puts the root port back as it found it.
#include "board/board_settings.h"
#include "card_reader_smm.h"
#include "hwaccess/smm_access.h"

EFI_STATUS EFIAPI Restore() {
  if (CardReaderBus == 0) {
    return EFI_UNSUPPORTED;
  }

  // A port switched off at boot is switched on for the length of the call, at its boot-time
  // buses, so that the card reader answers where it was captured.
  if (RootPortSwitchedOff != 0) {
    EnableRootPort(kCardReaderRootPortNumber);
    PciCfgWrite32(RootPortRegister(kRootPortBusNumbers), SavedRootPortBusNumbers);
  }

  if (PciCfgRead32(CardReaderFn0(kCrIdentity)) != kCardReaderIdentity) {
    return EFI_UNSUPPORTED;
  }

  const UINT32 busNow = PciCfgRead32(RootPortRegister(kRootPortBusNumbers));
  const UINT32 windowNow = PciCfgRead32(RootPortRegister(kRootPortMemoryBaseLimit));
  const UINT32 commandNow = PciCfgRead32(RootPortRegister(kRootPortCommand));
  PciCfgWrite32(RootPortRegister(kRootPortBusNumbers), SavedRootPortBusNumbers);
  PciCfgWrite32(RootPortRegister(kRootPortMemoryBaseLimit), kRootPortTemporaryWindow);

  const UINT32 lockNow = WriteLockRelease();
  PciCfgWrite32(CardReaderFn0(kCrSubsystemIdWrite), CardReaderSubsystemIdFn0);
  PciCfgWrite32(CardReaderFn1(kCrSubsystemId), CardReaderSubsystemIdFn1);
  PciCfgWrite32(CardReaderFn0(kCrConfig90), Saved90Fn0);
  PciCfgWrite32(CardReaderFn1(kCrConfig90), Saved90Fn1);
  PciCfgWrite32(CardReaderFn0(kCrConfigD8), SavedD8);
  PciCfgWrite32(CardReaderFn0(kCrConfigDC), SavedDC);
  PciCfgWrite32(CardReaderFn0(kCrConfigE8), SavedE8);
  PciCfgWrite32(CardReaderFn0(kCrConfigF4), SavedF4);
  PciCfgWrite32(CardReaderFn0(kCrConfigF0), SavedF0);
  WriteLockRestore(lockNow);

  // The whole command dword goes back as read, status half included.
  PciCfgWrite32(RootPortRegister(kRootPortCommand), commandNow);
  PciCfgWrite32(RootPortRegister(kRootPortMemoryBaseLimit), windowNow);
  PciCfgWrite32(RootPortRegister(kRootPortBusNumbers), busNow);

  if (RootPortSwitchedOff != 0) {
    CardReaderPowerOff(CardReaderFn0(kCrPmcsr));
    CardReaderPowerOff(CardReaderFn1(kCrPmcsr));
    DisableRootPort(kCardReaderRootPortNumber);
  }
  return EFI_SUCCESS;
}
