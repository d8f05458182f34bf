// The register layer of the LAN manager: every access goes through the SMM CPU I/O interface.
#include "hwaccess/smm_access.h"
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

// ---- PCH root port above the controller (0:28.RootPortFunction).
constexpr UINT32 kRootPortCommand = 0x04;
constexpr UINT32 kRootPortBusNumbers = 0x18;
constexpr UINT32 kRootPortIoBaseLimit = 0x1C;
constexpr UINT32 kRootPortPmcsr = 0xA4; // power state 1:0, PME enable 8, PME status 15
constexpr UINT32 kRootPortWakeControl = 0xD8;
constexpr UINT32 kRootPortPmeStatus = 0x60;
constexpr UINT32 kRootPortPmeControl = 0xDC;

constexpr UINT16 kCommandIoSpace = 0x0001;
constexpr UINT16 kCommandIoMemoryBusMaster = 0x0007;
constexpr UINT8 kPowerStateMask = 0x03;
constexpr UINT8 kPowerStateD0Byte = 0xFC; // byte mask clearing the power-state field
constexpr UINT32 kRootPortWakeEnable = 0x00000001;
constexpr UINT32 kRootPortPmeEnableAndStatus = 0x00008100;
constexpr UINT32 kRootPortPmeStatusBit = 0x00010000;
constexpr UINT32 kRootPortPmeControlValue = 0x80000000;
constexpr UINT32 kRootPortFunctions = 8;

// ---- The controller: device 0, function 0 on LanBus.
constexpr UINT32 kLanCommand = 0x04;
constexpr UINT32 kLanIoBar = 0x10;
constexpr UINT32 kBarTypeBits = 0x00000003;

// Power-management control/status masks (PCI Power Management layout). PME status is written
// as 0 in every mask so that a read-modify-write never clears it by accident.
constexpr UINT16 kPmcsrToD0 = 0x7FFC;       // power state D0, PME enable kept
constexpr UINT16 kPmcsrPmeDisable = 0x7EFF; // PME enable cleared
constexpr UINT16 kPmcsrD3Hot = 0x0003;
constexpr UINT16 kPmcsrPmeStatus = 0x8000;
constexpr UINT16 kPmcsrPmeArm = 0x8100; // PME enable set, PME status cleared

// ---- The controller's I/O block.
constexpr UINT32 kIoBlockBaseMask = 0xFF00;
constexpr UINT16 kIoUnlock = 0x50;
constexpr UINT16 kIoWakeControl = 0x54;
constexpr UINT16 kIoPhyControl = 0x60;
constexpr UINT8 kIoUnlockBits = 0xC0;
constexpr UINT8 kIoWakeEnable = 0x20;
// Clause 22 basic-control words in the low half: reset with auto-negotiation restarted, and
// power-down.
constexpr UINT32 kPhyResetAutoNegotiate = 0x80009200;
constexpr UINT32 kPhyPowerDown = 0x80000800;

// ---- LPC bridge 0:31.0.
constexpr UINT32 kLpcA0 = 0x8000F8A0;
constexpr UINT32 kLpcA2 = 0x8000F8A2; // reaches dword 0xA0: bit 27 is bit 3 of 0xA3
constexpr UINT32 kLpcA4 = 0x8000F8A4;
constexpr UINT32 kLpcA0BoardWake = 0x50000000; // bits 28 and 30
constexpr UINT32 kLpcA0RootPortWake = 0x00000400;
constexpr UINT32 kLpcA2WakeBit = 0x08000000;
constexpr UINT32 kLpcA4BoardWake = 0x00000001;

// ---- GPIO and ACPI power-management I/O.
constexpr UINT16 kGpio34 = 0x834;
constexpr UINT16 kGpio38 = 0x838;
constexpr UINT16 kAcpiPm1Status = 0x1820;
constexpr UINT16 kAcpiPm1Enable = 0x1828;
constexpr UINT32 kAcpiPciExpWake = 0x00000200; // bit 9, write one to clear in the status

// ---- The index/data window to the EC's register file.
constexpr UINT16 kWindowIndex = 0xFD70;
constexpr UINT16 kWindowData = 0xFD74;
constexpr UINT8 kWindowLanWakeIndex = 0xEE;
constexpr UINT8 kWindowLanWake = 0x20;

constexpr UINT32 kBoardSignalLanWake = 66;

// A PME status that never reads clear (a source that keeps re-asserting, a controller whose
// configuration space reads all ones) must not hold the SMI handler. Each status is cleared at
// most this many times per loop, and the drain runs at most this many rounds; then the sleep
// entry goes on with the status still set, and the wake source will simply wake the platform.
constexpr unsigned kPmeClearAttempts = 16;
constexpr unsigned kPmeDrainRounds = 8;

UINT32 RootPort(UINT32 Register) {
  return kRootPortCfgBase + (RootPortFunction << 8) + Register;
}

// The I/O block base, or 0 when the controller was never given one: then it has no I/O block
// and nothing is sent to the legacy ports at 0x50-0x63.
UINT16 LanIoBase() {
  return static_cast<UINT16>(LanIoBar & kIoBlockBaseMask);
}

void PciCfgOr32(UINT32 CfgAddress, UINT32 Bits) {
  const UINT32 value = PciCfgRead32(CfgAddress);
  PciCfgWrite32(CfgAddress, value | Bits);
}

void PciCfgAnd32(UINT32 CfgAddress, UINT32 Mask) {
  const UINT32 value = PciCfgRead32(CfgAddress);
  PciCfgWrite32(CfgAddress, value & Mask);
}

void IoOr32(UINT16 Port, UINT32 Bits) {
  const UINT32 value = IoRead32(Port);
  IoWrite32(Port, value | Bits);
}

void IoAnd32(UINT16 Port, UINT32 Mask) {
  const UINT32 value = IoRead32(Port);
  IoWrite32(Port, value & Mask);
}

void SetBoardLanWakeSignal(UINT32 Level) {
  // Without the board's signal protocol the register steps still run; only the call is left out.
  if (BoardSignal != nullptr) {
    BoardSignal->SetBoardSignal(kBoardSignalLanWake, Level);
  }
}

void LanPmcsrWrite(UINT16 Value) {
  PciCfgWrite16(LanCfg(kLanPmcsr), Value);
}

UINT16 LanPmcsrRead() {
  return PciCfgRead16(LanCfg(kLanPmcsr));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Board wake signals

void ArmBoardWake() {
  PciCfgOr32(kLpcA4, kLpcA4BoardWake);
  PciCfgOr32(kLpcA0, kLpcA0BoardWake);
  SetBoardLanWakeSignal(1);
  IoWrite8(kWindowIndex, kWindowLanWakeIndex);
  const UINT8 line = IoRead8(kWindowData);
  IoWrite8(kWindowData, line | kWindowLanWake);
}

void DisarmBoardWake() {
  PciCfgAnd32(kLpcA4, ~kLpcA4BoardWake);
  PciCfgAnd32(kLpcA0, ~kLpcA0BoardWake);
  SetBoardLanWakeSignal(0);
  IoWrite8(kWindowIndex, kWindowLanWakeIndex);
  const UINT8 line = IoRead8(kWindowData);
  IoWrite8(kWindowData, line & static_cast<UINT8>(~kWindowLanWake));
}

// ---------------------------------------------------------------------------------------------
// Root port

void RootPortSaveAndOpen() {
  RootPortSave.BusNumbers = PciCfgRead32(RootPort(kRootPortBusNumbers));
  RootPortSave.Command = PciCfgRead16(RootPort(kRootPortCommand));
  RootPortSave.PowerState = PciCfgRead8(RootPort(kRootPortPmcsr)) & kPowerStateMask;
  RootPortSave.IoBaseLimit = PciCfgRead16(RootPort(kRootPortIoBaseLimit));

  PciCfgWrite32(RootPort(kRootPortBusNumbers), EntryRootPortBusNumbers);
  const UINT8 pmcsr = PciCfgRead8(RootPort(kRootPortPmcsr));
  PciCfgWrite8(RootPort(kRootPortPmcsr), pmcsr & kPowerStateD0Byte);
  PciCfgWrite16(RootPort(kRootPortIoBaseLimit), EntryRootPortIoBaseLimit);
  const UINT16 command = PciCfgRead16(RootPort(kRootPortCommand));
  PciCfgWrite16(RootPort(kRootPortCommand), command | kCommandIoSpace);
}

void RootPortRestore() {
  const UINT8 pmcsr = PciCfgRead8(RootPort(kRootPortPmcsr));
  PciCfgWrite8(RootPort(kRootPortPmcsr), (pmcsr & kPowerStateD0Byte) | RootPortSave.PowerState);
  PciCfgWrite32(RootPort(kRootPortBusNumbers), RootPortSave.BusNumbers);
  PciCfgWrite16(RootPort(kRootPortCommand), RootPortSave.Command);
  PciCfgWrite16(RootPort(kRootPortIoBaseLimit), RootPortSave.IoBaseLimit);
}

// ---------------------------------------------------------------------------------------------
// Controller configuration space

void LanSaveAndOpen() {
  LanSave.Command = PciCfgRead16(LanCfg(kLanCommand));
  LanSave.PowerState = PciCfgRead8(LanCfg(kLanPmcsr)) & kPowerStateMask;
  LanSave.Bar0 = PciCfgRead32(LanCfg(kLanIoBar));
  PciCfgWrite32(LanCfg(kLanIoBar), (LanSave.Bar0 & kBarTypeBits) | LanIoBar);
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite(pmcsr & kPmcsrToD0);
  const UINT16 command = PciCfgRead16(LanCfg(kLanCommand));
  PciCfgWrite16(LanCfg(kLanCommand), command | kCommandIoMemoryBusMaster);
}

void LanRestore() {
  PciCfgWrite16(LanCfg(kLanCommand), LanSave.Command);
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite((pmcsr & kPmcsrToD0) | LanSave.PowerState);
  PciCfgWrite32(LanCfg(kLanIoBar), LanSave.Bar0);
}

void LanPmeDisable() {
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite(pmcsr & kPmcsrPmeDisable);
}

void LanPmeArm() {
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite(pmcsr | kPmcsrPmeArm);
}

void LanEnterD0() {
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite(pmcsr & kPmcsrToD0);
}

void LanEnterD3() {
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite((pmcsr & kPmcsrToD0) | kPmcsrD3Hot);
}

void LanPmeStatusClear() {
  // Written back as read: a set PME status is cleared by its own one.
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite(pmcsr);
}

void LanPmeEnableRestore() {
  const UINT16 pmcsr = LanPmcsrRead();
  LanPmcsrWrite((pmcsr & kPmcsrPmeDisable) | SavedPmeEnable);
}

void LanPmeEnableSave() {
  SavedPmeEnable = LanPmcsrRead() & kPmcsrPmeEnable;
}

BOOLEAN LanPmePending() {
  const UINT16 pmcsr = LanPmcsrRead();
  return (pmcsr & kPmcsrPmeStatus) != 0 && (pmcsr & kPmcsrPmeEnable) != 0;
}

// ---------------------------------------------------------------------------------------------
// Controller I/O block

void LanWakeControl(UINT8 On) {
  LanSaveAndOpen();
  const UINT16 base = LanIoBase();
  if (base != 0) {
    const UINT8 unlock = IoRead8(base + kIoUnlock);
    IoWrite8(base + kIoUnlock, unlock | kIoUnlockBits);
    const UINT8 wake = IoRead8(base + kIoWakeControl);
    if (On != 0) {
      IoWrite8(base + kIoWakeControl, wake | kIoWakeEnable);
    } else {
      IoWrite8(base + kIoWakeControl, wake & static_cast<UINT8>(~kIoWakeEnable));
    }
    IoWrite8(base + kIoUnlock, unlock);
  }
  LanRestore();
}

void LanPhyControl(UINT8 On) {
  LanSaveAndOpen();
  const UINT16 base = LanIoBase();
  if (base != 0) {
    IoWrite32(base + kIoPhyControl, On != 0 ? kPhyResetAutoNegotiate : kPhyPowerDown);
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
    PciCfgOr32(kLpcA2, kLpcA2WakeBit);
  } else {
    PciCfgAnd32(kLpcA2, ~kLpcA2WakeBit);
  }
}

void ArmRootPortWake() {
  IoWrite16(kAcpiPm1Status, kAcpiPciExpWake);
  const UINT16 enable = IoRead16(kAcpiPm1Enable);
  IoWrite16(kAcpiPm1Enable, enable | kAcpiPciExpWake);
  PciCfgOr32(RootPort(kRootPortWakeControl), kRootPortWakeEnable);
  PciCfgOr32(RootPort(kRootPortPmcsr), kRootPortPmeEnableAndStatus);
  PciCfgOr32(kLpcA0, kLpcA0RootPortWake);
}

void RootPortPmeClearAll() {
  for (UINT32 function = 0; function < kRootPortFunctions; ++function) {
    const UINT32 port = kRootPortCfgBase + (function << 8);
    if (PciCfgRead32(port + kPciVendorDeviceRegister) == kAbsentFunction) {
      continue;
    }
    UINT32 status = PciCfgRead32(port + kRootPortPmeStatus);
    for (unsigned attempt = 0; (status & kRootPortPmeStatusBit) != 0 && attempt < kPmeClearAttempts;
         ++attempt) {
      PciCfgWrite32(port + kRootPortPmeStatus, kRootPortPmeStatusBit);
      status = PciCfgRead32(port + kRootPortPmeStatus);
    }
    PciCfgWrite32(port + kRootPortPmeControl, kRootPortPmeControlValue);
  }
}

void LanPmeDrain() {
  for (unsigned round = 0; round < kPmeDrainRounds; ++round) {
    for (unsigned attempt = 0; attempt < kPmeClearAttempts && LanPmePending(); ++attempt) {
      LanPmeStatusClear();
    }
    RootPortPmeClearAll();
    IoWrite32(kAcpiPm1Status, kAcpiPciExpWake);
    if ((IoRead32(kAcpiPm1Status) & kAcpiPciExpWake) == 0) {
      return;
    }
  }
}
