// The register layer of the LAN manager: every access goes through the SMM CPU I/O interface.
#include "hw/acpi_pm.h"
#include "hw/ec_window.h"
#include "hw/lpc.h"
#include "lan_sleep_smm.h"

constinit UINT32 LanBus = 0;
constinit UINT32 LanIoBar = 0;
constinit UINT32 EntryRootPortBusNumbers = 0;
constinit UINT16 EntryRootPortIoBaseLimit = 0;
constinit ROOT_PORT_SAVE RootPortSave = {};
constinit LAN_SAVE LanSave = {};
constinit UINT16 SavedPmeEnable = 0;
constinit BOARD_SIGNAL_PROTOCOL* BoardSignal = nullptr;

namespace {

constexpr PciLocation kLpc = {0, kLpcDevice, kLpcFunction, 0};

// The root port's power-state byte: the low byte of its PMCSR.
constexpr UINT8 kRootPortToD0 = static_cast<UINT8>(~kPmcsrPowerState);
// The controller's PMCSR masks. PME status is written as 0 in every one, so that a
// read-modify-write never clears it by accident.
constexpr UINT16 kPmcsrToD0 = static_cast<UINT16>(~(kPmcsrPowerState | kPmcsrPmeStatus));
constexpr UINT16 kPmcsrPmeDisable = static_cast<UINT16>(~(kPmcsrPmeEnable | kPmcsrPmeStatus));

constexpr UINT32 kLanPhyResetAutoNegotiate =
    kLanPhyWrite | kMiiControlReset | kMiiControlAutoNegotiate | kMiiControlRestartAutoNegotiate;
constexpr UINT32 kLanPhyPowerDown = kLanPhyWrite | kMiiControlPowerDown;

constexpr UINT32 kBoardSignalLanWake = 66;

// A PME status that never reads clear (a source that keeps re-asserting, a controller whose
// configuration space reads all ones) must not hold the SMI handler. Each status is cleared at
// most this many times per loop, and the drain runs at most this many rounds; then the sleep
// entry goes on with the status still set, and the wake source will simply wake the platform.
constexpr unsigned kPmeClearAttempts = 16;
constexpr unsigned kPmeDrainRounds = 8;

// The I/O block base, or 0 when the controller was never given one: then it has no I/O block
// and nothing is sent to the legacy ports at 0x50-0x63.
UINT16 LanIoBase() {
  return static_cast<UINT16>(LanIoBar & kLanIoBlockBase);
}

void SetBoardLanWakeSignal(UINT32 Level) {
  // Without the board's signal protocol the register steps still run; only the call is left out.
  if (BoardSignal != nullptr) {
    BoardSignal->SetBoardSignal(kBoardSignalLanWake, Level);
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Board wake signals

void ArmBoardWake() {
  PciCfgOr32(kLpc.At(kLpcPmConfigA4), kLpcA4BoardWake);
  PciCfgOr32(kLpc.At(kLpcPmConfigA0), kLpcA0BoardWake);
  SetBoardLanWakeSignal(1);
  IoWrite8(kEcWindowIndex, kEcWindowLanWake);
  IoOr8(kEcWindowData, kEcWindowLanWakeEnable);
}

void DisarmBoardWake() {
  PciCfgAnd32(kLpc.At(kLpcPmConfigA4), ~kLpcA4BoardWake);
  PciCfgAnd32(kLpc.At(kLpcPmConfigA0), ~kLpcA0BoardWake);
  SetBoardLanWakeSignal(0);
  IoWrite8(kEcWindowIndex, kEcWindowLanWake);
  IoAnd8(kEcWindowData, static_cast<UINT8>(~kEcWindowLanWakeEnable));
}

// ---------------------------------------------------------------------------------------------
// Root port

void RootPortSaveAndOpen() {
  RootPortSave.BusNumbers = PciCfgRead32(kLanRootPort.At(kPciBridgeBusNumbers));
  RootPortSave.Command = PciCfgRead16(kLanRootPort.At(kPciCommand));
  RootPortSave.PowerState = PciCfgRead8(kLanRootPort.At(kRootPortPmcsr)) & kPmcsrPowerState;
  RootPortSave.IoBaseLimit = PciCfgRead16(kLanRootPort.At(kPciBridgeIoBaseLimit));

  PciCfgWrite32(kLanRootPort.At(kPciBridgeBusNumbers), EntryRootPortBusNumbers);
  PciCfgAnd8(kLanRootPort.At(kRootPortPmcsr), kRootPortToD0);
  PciCfgWrite16(kLanRootPort.At(kPciBridgeIoBaseLimit), EntryRootPortIoBaseLimit);
  PciCfgOr16(kLanRootPort.At(kPciCommand), kPciCommandIoSpace);
}

void RootPortRestore() {
  PciCfgAndThenOr8(kLanRootPort.At(kRootPortPmcsr), kRootPortToD0, RootPortSave.PowerState);
  PciCfgWrite32(kLanRootPort.At(kPciBridgeBusNumbers), RootPortSave.BusNumbers);
  PciCfgWrite16(kLanRootPort.At(kPciCommand), RootPortSave.Command);
  PciCfgWrite16(kLanRootPort.At(kPciBridgeIoBaseLimit), RootPortSave.IoBaseLimit);
}

// ---------------------------------------------------------------------------------------------
// Controller configuration space

void LanSaveAndOpen() {
  LanSave.Command = PciCfgRead16(LanController(kPciCommand));
  LanSave.PowerState = PciCfgRead8(LanController(kLanPmcsr)) & kPmcsrPowerState;
  LanSave.Bar0 = PciCfgRead32(LanController(kLanIoBar));
  PciCfgWrite32(LanController(kLanIoBar), (LanSave.Bar0 & kPciIoBarFlags) | LanIoBar);
  PciCfgAnd16(LanController(kLanPmcsr), kPmcsrToD0);
  PciCfgOr16(LanController(kPciCommand),
             kPciCommandIoSpace | kPciCommandMemorySpace | kPciCommandBusMaster);
}

void LanRestore() {
  PciCfgWrite16(LanController(kPciCommand), LanSave.Command);
  PciCfgAndThenOr16(LanController(kLanPmcsr), kPmcsrToD0, LanSave.PowerState);
  PciCfgWrite32(LanController(kLanIoBar), LanSave.Bar0);
}

void LanPmeDisable() {
  PciCfgAnd16(LanController(kLanPmcsr), kPmcsrPmeDisable);
}

void LanPmeArm() {
  PciCfgOr16(LanController(kLanPmcsr), kPmcsrPmeEnable | kPmcsrPmeStatus);
}

void LanEnterD0() {
  PciCfgAnd16(LanController(kLanPmcsr), kPmcsrToD0);
}

void LanEnterD3() {
  PciCfgAndThenOr16(LanController(kLanPmcsr), kPmcsrToD0, kPmcsrD3Hot);
}

void LanPmeStatusClear() {
  // Written back as read: a set PME status is cleared by its own one.
  const UINT16 pmcsr = PciCfgRead16(LanController(kLanPmcsr));
  PciCfgWrite16(LanController(kLanPmcsr), pmcsr);
}

void LanPmeEnableRestore() {
  PciCfgAndThenOr16(LanController(kLanPmcsr), kPmcsrPmeDisable, SavedPmeEnable);
}

void LanPmeEnableSave() {
  SavedPmeEnable = PciCfgRead16(LanController(kLanPmcsr)) & kPmcsrPmeEnable;
}

BOOLEAN LanPmePending() {
  const UINT16 pmcsr = PciCfgRead16(LanController(kLanPmcsr));
  return (pmcsr & kPmcsrPmeStatus) != 0 && (pmcsr & kPmcsrPmeEnable) != 0;
}

// ---------------------------------------------------------------------------------------------
// Controller I/O block

void LanWakeControl(UINT8 On) {
  LanSaveAndOpen();
  const UINT16 base = LanIoBase();
  if (base != 0) {
    const UINT8 unlock = IoRead8(base + kLanIoUnlock);
    IoWrite8(base + kLanIoUnlock, unlock | kLanIoUnlockBits);
    if (On != 0) {
      IoOr8(base + kLanIoWakeControl, kLanIoWakeEnable);
    } else {
      IoAnd8(base + kLanIoWakeControl, static_cast<UINT8>(~kLanIoWakeEnable));
    }
    IoWrite8(base + kLanIoUnlock, unlock);
  }
  LanRestore();
}

void LanPhyControl(UINT8 On) {
  LanSaveAndOpen();
  const UINT16 base = LanIoBase();
  if (base != 0) {
    IoWrite32(base + kLanIoPhyControl, On != 0 ? kLanPhyResetAutoNegotiate : kLanPhyPowerDown);
  }
  LanRestore();
}

// ---------------------------------------------------------------------------------------------
// Wake pins, bridge bits and the PME drain

void WakeGpioSet(UINT8 On) {
  if (On != 0) {
    IoAnd32(kGpio38, ~kGpioLanWake);
    IoAnd32(kGpio34, ~kGpioLanWake);
    IoOr32(kGpio64, kGpioLanWake);
  } else {
    IoOr32(kGpio34, kGpioLanWake);
  }
}

void WakeGpioRelease() {
  IoAnd32(kGpio38, ~kGpioLanWake);
  IoAnd32(kGpio34, ~kGpioLanWake);
}

void SetLpcWakeBit(UINT8 On) {
  // Only 1 means on.
  if (On == 1) {
    PciCfgOr32(kLpc.At(kLpcPmConfigA2), kLpcA2WakeBit);
  } else {
    PciCfgAnd32(kLpc.At(kLpcPmConfigA2), ~kLpcA2WakeBit);
  }
}

void ArmRootPortWake() {
  IoWrite16(kGpe0Status, kGpe0PciExpressWake);
  IoOr16(kGpe0Enable, kGpe0PciExpressWake);
  PciCfgOr32(kLanRootPort.At(kRootPortConfigD8), kRootPortWakeEnable);
  PciCfgOr32(kLanRootPort.At(kRootPortPmcsr), kPmcsrPmeEnable | kPmcsrPmeStatus);
  PciCfgOr32(kLpc.At(kLpcPmConfigA0), kLpcA0RootPortWake);
}

void RootPortPmeClearAll() {
  for (UINT8 function = 0; function < kPchRootPortFunctions; ++function) {
    const PciLocation port = {0, kPchRootPortDevice, function, 0};
    if (PciCfgRead32(port.At(kPciVendorDevice)) == kPciAbsent) {
      continue;
    }
    UINT32 status = PciCfgRead32(port.At(kRootPortRootStatus));
    for (unsigned attempt = 0; (status & kRootStatusPmeStatus) != 0 && attempt < kPmeClearAttempts;
         ++attempt) {
      PciCfgWrite32(port.At(kRootPortRootStatus), kRootStatusPmeStatus);
      status = PciCfgRead32(port.At(kRootPortRootStatus));
    }
    PciCfgWrite32(port.At(kRootPortConfigDC), kRootPortConfigDCBit31);
  }
}

void LanPmeDrain() {
  for (unsigned round = 0; round < kPmeDrainRounds; ++round) {
    for (unsigned attempt = 0; attempt < kPmeClearAttempts && LanPmePending(); ++attempt) {
      LanPmeStatusClear();
    }
    RootPortPmeClearAll();
    IoWrite32(kGpe0Status, kGpe0PciExpressWake);
    if ((IoRead32(kGpe0Status) & kGpe0PciExpressWake) == 0) {
      return;
    }
  }
}
