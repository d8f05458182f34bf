// CARD_READER_RESTORE_PROTOCOL.Restore: writes the configuration captured at boot back into the
// card reader, the root port pointed at the boot-time buses with a temporary memory window, and
// puts the root port back as it found it.
#include "board/board_settings.h"
#include "card_reader_smm.h"

EFI_STATUS EFIAPI Restore() {
  if (CardReaderBus == 0) {
    return EFI_UNSUPPORTED;
  }

  // A port switched off at boot is switched on for the length of the call, at its boot-time
  // buses, so that the card reader answers where it was captured.
  if (RootPortSwitchedOff != 0) {
    EnableRootPort(kCardReaderRootPortNumber);
    PciCfgWrite32(kCardReaderRootPort.At(kPciBridgeBusNumbers), SavedRootPortBusNumbers);
  }

  if (PciCfgRead32(CardReaderFn0(kPciVendorDevice)) != kCardReaderIdentity) {
    // Not the card reader captured at boot: nothing is written to it, and a port switched on
    // for the call goes back off.
    if (RootPortSwitchedOff != 0) {
      DisableRootPort(kCardReaderRootPortNumber);
    }
    return EFI_UNSUPPORTED;
  }

  const UINT32 busNow = PciCfgRead32(kCardReaderRootPort.At(kPciBridgeBusNumbers));
  const UINT32 windowNow = PciCfgRead32(kCardReaderRootPort.At(kPciBridgeMemoryBaseLimit));
  const UINT32 commandNow = PciCfgRead32(kCardReaderRootPort.At(kPciCommand));
  PciCfgWrite32(kCardReaderRootPort.At(kPciBridgeBusNumbers), SavedRootPortBusNumbers);
  PciCfgWrite32(kCardReaderRootPort.At(kPciBridgeMemoryBaseLimit), kRootPortTemporaryWindow);

  const UINT32 lockNow = WriteLockRelease();
  PciCfgWrite32(CardReaderFn0(kCrSubsystemIdWrite), CardReaderSubsystemIdFn0);
  PciCfgWrite32(CardReaderFn1(kCrSubsystemIds), CardReaderSubsystemIdFn1);
  PciCfgWrite32(CardReaderFn0(kCrConfig90), Saved90Fn0);
  PciCfgWrite32(CardReaderFn1(kCrConfig90), Saved90Fn1);
  PciCfgWrite32(CardReaderFn0(kCrConfigD8), SavedD8);
  PciCfgWrite32(CardReaderFn0(kCrConfigDC), SavedDC);
  PciCfgWrite32(CardReaderFn0(kCrConfigE8), SavedE8);
  PciCfgWrite32(CardReaderFn0(kCrConfigF4), SavedF4);
  PciCfgWrite32(CardReaderFn0(kCrConfigF0), SavedF0);
  WriteLockRestore(lockNow);

  // The whole command dword goes back as read, status half included.
  PciCfgWrite32(kCardReaderRootPort.At(kPciCommand), commandNow);
  PciCfgWrite32(kCardReaderRootPort.At(kPciBridgeMemoryBaseLimit), windowNow);
  PciCfgWrite32(kCardReaderRootPort.At(kPciBridgeBusNumbers), busNow);

  if (RootPortSwitchedOff != 0) {
    CardReaderPowerOff(CardReaderFn0(kCrPmcsr));
    CardReaderPowerOff(CardReaderFn1(kCrPmcsr));
    DisableRootPort(kCardReaderRootPortNumber);
  }
  return EFI_SUCCESS;
}
