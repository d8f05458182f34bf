// The two functions of LAN_SLEEP_PROTOCOL: the sleep-entry handler and the power-policy handler.
// They compose the register sequences into fixed paths chosen by Config and, for S3 and S4, by
// whether the controller itself has been armed for wake.
#include "lan_sleep_smm.h"

namespace {

constexpr UINT32 kSleepS3 = 3;
constexpr UINT32 kSleepS4 = 4;
constexpr UINT32 kSleepS5 = 5;
// Further codes of the caller, handled like S5.
constexpr UINT32 kSleepCode16 = 16;
constexpr UINT32 kSleepCode17 = 17;
constexpr UINT32 kSleepCode18 = 18;

bool FollowsSetup(UINT32 SleepType) {
  return SleepType == kSleepS5 || SleepType == kSleepCode16 || SleepType == kSleepCode17 ||
         SleepType == kSleepCode18;
}

bool ControllerArmedForWake() {
  const UINT16 pmcsr = PciCfgRead16(LanController(kLanPmcsr));
  return (pmcsr & kPmcsrPmeEnable) != 0;
}

void ArmBoardWakeUnless(UINT8 Config, UINT8 SuppressBit) {
  if ((Config & SuppressBit) == 0) {
    ArmBoardWake();
  }
}

void ArmedS3(UINT8 Config) {
  LanWakeControl(1);
  LanPmeEnableSave();
  LanPmeDrain();
  WakeGpioSet(1);
  SetLpcWakeBit(1);
  ArmBoardWakeUnless(Config, LAN_CFG_PME_WAKE_NO_BOARD_ARM);
}

void ArmedS4(UINT8 Config) {
  LanWakeControl(1);
  LanPmeDrain();
  WakeGpioSet(1);
  SetLpcWakeBit(1);
  ArmBoardWakeUnless(Config, LAN_CFG_PME_WAKE_NO_BOARD_ARM);
}

// S5 and the caller's codes arm the controller themselves: root-port and ACPI wake enables, D0,
// the I/O wake bit, PME enable with status cleared, then D3hot.
void ArmedFromSetup(UINT8 Config) {
  ArmRootPortWake();
  LanEnterD0();
  LanWakeControl(1);
  LanPmeArm();
  LanEnterD3();
  LanPmeDrain();
  WakeGpioSet(1);
  SetLpcWakeBit(1);
  ArmBoardWakeUnless(Config, LAN_CFG_SETUP_WAKE_NO_BOARD_ARM);
}

void NotArmedS3() {
  LanWakeControl(0);
  LanPmeDrain();
  SetLpcWakeBit(0);
  LanEnterD3();
}

void NotArmedS4() {
  LanPmeDrain();
  SetLpcWakeBit(0);
  LanEnterD3();
}

// S5 and code 16 also clear the controller's PME enable.
void NotArmedS5() {
  LanWakeControl(0);
  LanPmeDisable();
  LanEnterD3();
  LanPmeDrain();
  SetLpcWakeBit(0);
  LanEnterD3();
}

// Codes 17 and 18 leave the PME enable as it is.
void NotArmedCode17() {
  LanWakeControl(0);
  LanEnterD3();
  LanPmeDrain();
  SetLpcWakeBit(0);
  LanEnterD3();
}

} // namespace

void EFIAPI PrepareForSleep(LAN_SLEEP_PROTOCOL* This, UINT32* SleepType) {
  const UINT32 sleepType = *SleepType;
  if (sleepType != kSleepS3 && sleepType != kSleepS4 && !FollowsSetup(sleepType)) {
    return;
  }
  if (FollowsSetup(sleepType)) {
    RefreshLanConfig();
  }
  DisarmBoardWake();

  const UINT8 config = This->Config;
  if ((config & LAN_CFG_PRESENT) == 0) {
    return;
  }
  if ((config & LAN_CFG_ENABLED) == 0) {
    SetLpcWakeBit(0);
    WakeGpioSet(0);
    return;
  }

  RootPortSaveAndOpen();
  const bool armed =
      FollowsSetup(sleepType) ? (config & LAN_CFG_SETUP_WAKE) != 0 : ControllerArmedForWake();
  if (armed) {
    if (sleepType == kSleepS3) {
      ArmedS3(config);
    } else if (sleepType == kSleepS4) {
      ArmedS4(config);
    } else {
      ArmedFromSetup(config);
    }
  } else {
    if (sleepType == kSleepS3) {
      NotArmedS3();
    } else if (sleepType == kSleepS4) {
      NotArmedS4();
    } else if (sleepType == kSleepS5 || sleepType == kSleepCode16) {
      NotArmedS5();
    } else {
      NotArmedCode17();
    }
  }
  RootPortRestore();
}

void EFIAPI ApplyPowerPolicy(LAN_SLEEP_PROTOCOL* This) {
  const UINT8 config = This->Config;
  if ((config & LAN_CFG_PRESENT) == 0) {
    return;
  }
  if ((config & LAN_CFG_ENABLED) != 0) {
    // The root port is not re-opened here: it still forwards what it had at entry.
    LanPmeEnableRestore();
    LanPhyControl(1);
    IoAnd32(kGpio64, ~kGpioLanWake);
    DisarmBoardWake();
    return;
  }
  RootPortSaveAndOpen();
  LanPhyControl(0);
  PmTimerStall(kPhySettleMicroseconds);
  LanEnterD3();
  WakeGpioRelease();
  RootPortRestore();
}
