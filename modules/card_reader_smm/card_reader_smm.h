// CardReaderSmm: captures the configuration of the card-reader controller behind PCH root port
// 0:28.6 at boot and writes it back on request (CARD_READER_RESTORE_PROTOCOL, in SMRAM); when
// the board data asks for the card reader off, switches the controller and its root port off.
// Private to the module.
//
// The subsystem identifiers written at restore are the board settings CardReaderSubsystemIdFn0
// and CardReaderSubsystemIdFn1 (board/board_settings.h, from the CMake cache variables
// BOARD_CARD_READER_SSID_FN0, default 0x01011217, and BOARD_CARD_READER_SSID_FN1, default
// 0x01021217).
#pragma once

#include "protocols/card_reader.h"
#include "uefi/boot_script.h"
#include "uefi/uefi.h"

// ---- The hardware.

// Root port 0:28.6 is root port number 7 of the PCH.
inline constexpr UINT32 kCardReaderRootPortFunction = 6;
inline constexpr UINT8 kCardReaderRootPortNumber = 7;

// Root-port registers (type-1 header).
inline constexpr UINT32 kRootPortCommand = 0x04; // command and status, as one dword
inline constexpr UINT32 kRootPortBusNumbers = 0x18;
inline constexpr UINT32 kRootPortMemoryBaseLimit = 0x20;
// Memory base and limit both 0xFEF0: a one-megabyte window for the length of a restore.
inline constexpr UINT32 kRootPortTemporaryWindow = 0xFEF0FEF0;

// The card reader: device 0 behind the root port, functions 0 and 1.
inline constexpr UINT32 kCardReaderIdentity = 0x81341217; // device 0x8134, vendor 0x1217
inline constexpr UINT32 kCrIdentity = 0x00;
inline constexpr UINT32 kCrSubsystemId = 0x2C;      // function 1
inline constexpr UINT32 kCrSubsystemIdWrite = 0x40; // function 0
inline constexpr UINT32 kCrConfig90 = 0x90;
inline constexpr UINT32 kCrPmcsr = 0xA4; // 8-bit: power state in bits 1:0
inline constexpr UINT32 kCrLock = 0xD0;  // function 0
inline constexpr UINT32 kCrConfigD8 = 0xD8;
inline constexpr UINT32 kCrConfigDC = 0xDC;
inline constexpr UINT32 kCrConfigE8 = 0xE8;
inline constexpr UINT32 kCrConfigF0 = 0xF0;
inline constexpr UINT32 kCrConfigF4 = 0xF4;

inline constexpr UINT32 kCrLockClear = 0x7FFFFFFF; // bit 31: the vendor write lock
inline constexpr UINT32 kCrDCBit6Clear = 0xFFFFFFBF;
inline constexpr UINT32 kCrDCBit0Clear = 0xFFFFFFFE;
inline constexpr UINT8 kCrPmcsrD3Hot = 0x03;

// The LPC bridge 0:31.0 holds the chipset configuration base (RCBA); bit 0 is its enable.
inline constexpr UINT32 kLpcRcba = 0x8000F8F0;
inline constexpr UINT32 kRcbaEnable = 0x00000001;
// The function-disable register in the chipset configuration space: root port n has bit n + 15.
inline constexpr UINT64 kFunctionDisable = 0x3418;
inline constexpr UINT32 kFunctionDisableShift = 15;

// ---- Module state. Everything is module-global and zero at load.

extern constinit CARD_READER_RESTORE_PROTOCOL CardReaderRestoreInterface;
extern constinit UINT32 CardReaderBus;
extern constinit UINT32 SavedRootPortBusNumbers;
extern constinit UINT32 SavedF0;
extern constinit UINT32 SavedF4;
extern constinit UINT32 SavedE8;
extern constinit UINT32 SavedDC;
extern constinit UINT32 SavedD8;
extern constinit UINT32 Saved90Fn0;
extern constinit UINT32 Saved90Fn1;
extern constinit UINT8 RootPortSwitchedOff;
// The chipset configuration base as the entry read it at boot. The register it comes from is
// writable by the operating system, so an SMI-time call never reads it again.
extern constinit UINT32 ChipsetConfigBase;
extern constinit EFI_BOOT_SCRIPT_SAVE_PROTOCOL* BootScriptSave;

// ---- Configuration addresses (CfgAddress form).

UINT32 RootPortRegister(UINT32 Register);
UINT32 CardReaderFn0(UINT32 Register);
UINT32 CardReaderFn1(UINT32 Register);

// The unlocked-update bracket: clears function 0's write lock and returns 0xD0 as it was;
// WriteLockRestore puts that value back, whatever its bit 31 was.
UINT32 WriteLockRelease();
void WriteLockRestore(UINT32 Lock);

// Read-modify-write of the 8-bit power-management control of one function: D3hot.
void CardReaderPowerOff(UINT32 PmcsrAddress);

// ---- Chipset function disable, at ChipsetConfigBase. RootPortNumber is 1-based. Each returns
// the register as read back after the write.
UINT32 ReadChipsetConfigBase();
UINT32 DisableRootPort(UINT8 RootPortNumber);
UINT32 EnableRootPort(UINT8 RootPortNumber);

// ---- S3 resume script.
EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS BootScriptMemReadWrite(UINT16 TableName, UINT32 Width, UINT64 Address, void* Data,
                                  void* DataMask);

// ---- CARD_READER_RESTORE_PROTOCOL.
EFI_STATUS EFIAPI Restore();
