// LanSleepSmm: keeps the on-board LAN controller (device 0 behind PCH root port 0:28.3) in the
// right power and wake state across sleep transitions. Private to the module.
#pragma once

#include "board/board_signal.h"
#include "hw/gpio.h"
#include "hw/lan.h"
#include "hw/pch_root_port.h"
#include "hwaccess/smm_access.h"
#include "protocols/lan_sleep.h"
#include "uefi/uefi.h"

// ---- Module state. Everything is module-global and zero at load.

// Root-port registers as found by RootPortSaveAndOpen, written back by RootPortRestore.
struct ROOT_PORT_SAVE {
  UINT32 BusNumbers;
  UINT16 Command;
  UINT8 PowerState;
  UINT16 IoBaseLimit;
};

// Controller registers as found by LanSaveAndOpen, written back by LanRestore.
struct LAN_SAVE {
  UINT16 Command;
  UINT8 PowerState;
  UINT32 Bar0;
};

extern constinit LAN_SLEEP_PROTOCOL LanSleepInterface;
extern constinit UINT32 LanBus;
extern constinit UINT32 LanIoBar;
extern constinit UINT32 EntryRootPortBusNumbers;
extern constinit UINT16 EntryRootPortIoBaseLimit;
extern constinit ROOT_PORT_SAVE RootPortSave;
extern constinit LAN_SAVE LanSave;
extern constinit UINT16 SavedPmeEnable;
extern constinit BOARD_SIGNAL_PROTOCOL* BoardSignal;

// ---- Where the controller sits: behind PCH root port 0:28.3, as device 0, function 0 on the
// port's secondary bus (LanBus).
inline constexpr UINT8 kLanRootPortFunction = 3;
inline constexpr PciLocation kLanRootPort = {0, kPchRootPortDevice, kLanRootPortFunction, 0};

inline PciLocation LanController(UINT16 Register) {
  return {static_cast<UINT8>(LanBus), 0, 0, Register};
}

// The PHY is given this long to power down before the controller goes to D3hot.
inline constexpr UINT64 kPhySettleMicroseconds = 1000;

// ---- Setup-derived configuration.

// Re-derives Config bits 1-4 from Setup. Withdraws LAN_CFG_ENABLED, never grants it.
EFI_STATUS RefreshLanConfig();

// ---- Protocol functions.

void EFIAPI PrepareForSleep(LAN_SLEEP_PROTOCOL* This, UINT32* SleepType);
void EFIAPI ApplyPowerPolicy(LAN_SLEEP_PROTOCOL* This);

// ---- Register sequences.

// Board wake signals: LPC wake enables, board signal 66 and the LAN wake line at window index
// 0xEE.
void ArmBoardWake();
void DisarmBoardWake();

// The root port above the controller, re-opened with its entry-time bus numbers and I/O window
// and put back exactly as found.
void RootPortSaveAndOpen();
void RootPortRestore();

// The controller's configuration space, opened in D0 with its I/O block decoding, and put back.
void LanSaveAndOpen();
void LanRestore();

void LanWakeControl(UINT8 On);
void LanPhyControl(UINT8 On);

// Single read-modify-writes of the controller's power-management control/status register.
void LanPmeDisable();
void LanPmeArm();
void LanEnterD0();
void LanEnterD3();
void LanPmeStatusClear();
void LanPmeEnableRestore();
void LanPmeEnableSave();
BOOLEAN LanPmePending();

void LanPmeDrain();
void RootPortPmeClearAll();
void ArmRootPortWake();

void WakeGpioSet(UINT8 On);
void WakeGpioRelease();
void SetLpcWakeBit(UINT8 On);
