// LanSleepSmm: keeps the on-board LAN controller (device 0 behind PCH root port 0:28.3) in the
// right power and wake state across sleep transitions. Private to the module.
#pragma once

#include "board/board_signal.h"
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

// ---- Registers shared by the entry, the handlers and the register layer.

// The controller's power-management control/status register: power state in bits 1:0, PME
// enable in bit 8, PME status in bit 15.
inline constexpr UINT32 kLanPmcsr = 0x44;
inline constexpr UINT16 kPmcsrPmeEnable = 0x0100;
// The LAN wake pin, bit 13 of the GPIO registers.
inline constexpr UINT16 kGpio64 = 0x864;
inline constexpr UINT32 kGpioLanWake = 0x00002000;
// The PHY is given this long to power down before the controller goes to D3hot.
inline constexpr UINT64 kPhySettleMicroseconds = 1000;

// CfgAddress of a controller register: device 0, function 0 on LanBus.
inline UINT32 LanCfg(UINT32 Register) {
  return 0x80000000 | (LanBus << 16) | Register;
}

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
