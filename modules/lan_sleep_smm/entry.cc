// LanSleepSmm entry: the Framework SMM driver's two runs. The SMRAM run derives Config from
// Setup, finds the controller behind root port 0:28.3, installs LAN_SLEEP_PROTOCOL and puts the
// controller into its initial power state.
#include "board/smm_variable.h"
#include "lan_sleep_smm.h"
#include "setupitems/setup_items.h"
#include "startup/module_lib.h"

constinit LAN_SLEEP_PROTOCOL LanSleepInterface = {
    .PrepareForSleep = PrepareForSleep,
    .ApplyPowerPolicy = ApplyPowerPolicy,
    .Config = 0,
};

namespace {

constexpr UINT8 kNoControllerMask = static_cast<UINT8>(~(LAN_CFG_PRESENT | LAN_CFG_ENABLED));
// A disabled LAN wakes nothing either.
constexpr UINT8 kLanDisabledMask =
    static_cast<UINT8>(~(LAN_CFG_ENABLED | LAN_CFG_SETUP_WAKE | LAN_CFG_SETUP_WAKE_NO_BOARD_ARM));

// Setup items, one byte each in "Setup".
constexpr UINT32 kItemLanDisabled = 27;    // 0 = LAN enabled
constexpr UINT32 kItemSetupWake = 53;      // wake from S5 and the caller's codes
constexpr UINT32 kItemSetupWakeNoArm = 54; // with 53: no board wake at the end
constexpr UINT32 kItemPmeWakeNoArm = 38;   // no board wake after S3/S4 PME arming

struct LanSetupItems {
  UINT8 LanDisabled;
  UINT8 SetupWake;
  UINT8 SetupWakeNoArm;
  UINT8 PmeWakeNoArm;
};

// Reads the four items in their fixed order; all four are attempted. Returns the first failing
// status, or success.
EFI_STATUS ReadLanSetupItems(LanSetupItems* Items) {
  EFI_STATUS result = EFI_SUCCESS;
  const EFI_STATUS statuses[] = {
      ReadSetupItem(kItemLanDisabled, &Items->LanDisabled, 1),
      ReadSetupItem(kItemSetupWake, &Items->SetupWake, 1),
      ReadSetupItemCached(kItemSetupWakeNoArm, &Items->SetupWakeNoArm, 1),
      ReadSetupItemCached(kItemPmeWakeNoArm, &Items->PmeWakeNoArm, 1),
  };
  for (const EFI_STATUS status : statuses) {
    if (EFI_ERROR(status) && !EFI_ERROR(result)) {
      result = status;
    }
  }
  return result;
}

// The wake bits that follow Setup: 2 (wake from S5 and the caller's codes), 3 (with it, no
// board wake at the end) and 4 (no board wake after S3/S4 PME arming).
UINT8 SetupWakeBits(const LanSetupItems& Items) {
  UINT8 bits = 0;
  if (Items.SetupWake != 0) {
    bits |= LAN_CFG_SETUP_WAKE;
    if (Items.SetupWakeNoArm != 0) {
      bits |= LAN_CFG_SETUP_WAKE_NO_BOARD_ARM;
    }
  }
  if (Items.PmeWakeNoArm != 0) {
    bits |= LAN_CFG_PME_WAKE_NO_BOARD_ARM;
  }
  return bits;
}

} // namespace

EFI_STATUS RefreshLanConfig() {
  LanSetupItems items = {};
  const EFI_STATUS status = ReadLanSetupItems(&items);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT8 config = LanSleepInterface.Config;
  if (items.LanDisabled != 0) {
    config &= kLanDisabledMask;
  } else {
    // Enabled is never granted again here; the wake bits follow Setup.
    config &= static_cast<UINT8>(
        ~(LAN_CFG_SETUP_WAKE | LAN_CFG_SETUP_WAKE_NO_BOARD_ARM | LAN_CFG_PME_WAKE_NO_BOARD_ARM));
    config |= SetupWakeBits(items);
  }
  LanSleepInterface.Config = config;
  return EFI_SUCCESS;
}

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN inSmm = FALSE;
  const EFI_STATUS bootstrap = SmmDriverBootstrap(ImageHandle, SystemTable, &inSmm);
  // A failed start-up is reported, so that a missing LAN manager does not pass for success.
  if (EFI_ERROR(bootstrap)) {
    return bootstrap;
  }
  if (!inSmm) {
    return EFI_SUCCESS;
  }

  LibSmmBase->GetSmstLocation(LibSmmBase, &LibSmst);
  // Every register access below goes through the SMM system table.
  if (LibSmst == nullptr) {
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS status = LibBootServices->LocateProtocol(
      &SMM_VARIABLE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&SetupVariableProtocol));
  if (EFI_ERROR(status)) {
    return EFI_UNSUPPORTED;
  }

  LanSetupItems items = {};
  status = ReadLanSetupItems(&items);
  if (EFI_ERROR(status)) {
    return status;
  }

  UINT8 config = LanSleepInterface.Config;
  if (items.LanDisabled == 0) {
    config |= LAN_CFG_ENABLED;
  }
  config |= SetupWakeBits(items);
  config |= LAN_CFG_PRESENT;
  LanSleepInterface.Config = config;

  EntryRootPortBusNumbers = PciCfgRead32(kLanRootPort.At(kPciBridgeBusNumbers));
  LanBus = RootPortSecondaryBus(kLanRootPortFunction);
  if (LanBus != 0) {
    EntryRootPortIoBaseLimit = PciCfgRead16(kLanRootPort.At(kPciBridgeIoBaseLimit));
    // A controller that does not answer reads all ones: it has no I/O block (not one at 0xFF00).
    const UINT32 ioBar = PciCfgRead32(LanController(kLanIoBar));
    LanIoBar = ioBar == kPciAbsent ? 0 : ioBar & kPciIoBarAddress;
  } else {
    LanSleepInterface.Config &= kNoControllerMask;
  }

  status = LibBootServices->InstallProtocolInterface(&ImageHandle, &LAN_SLEEP_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, &LanSleepInterface);
  if (EFI_ERROR(status)) {
    return status;
  }

  if ((LanSleepInterface.Config & LAN_CFG_PRESENT) != 0) {
    LanPmeDisable();
    RootPortSaveAndOpen();
    if ((LanSleepInterface.Config & LAN_CFG_ENABLED) != 0) {
      LanPhyControl(1);
    } else {
      LanPhyControl(0);
      PmTimerStall(kPhySettleMicroseconds);
      LanEnterD3();
      WakeGpioRelease();
    }
    RootPortRestore();
  }

  status = LibBootServices->LocateProtocol(&BOARD_SIGNAL_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&BoardSignal));
  if (EFI_ERROR(status)) {
    BoardSignal = nullptr;
    return status;
  }

  DisarmBoardWake();
  return EFI_SUCCESS;
}
