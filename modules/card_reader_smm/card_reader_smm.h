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

#include "hw/card_reader.h"
#include "hw/lpc.h"
#include "hw/pch_root_port.h"
#include "hwaccess/smm_access.h"
#include "protocols/card_reader.h"
#include "uefi/boot_script.h"
#include "uefi/uefi.h"

// ---- The hardware.

// Root port 0:28.6 is root port number 7 of the PCH.
inline constexpr UINT8 kCardReaderRootPortFunction = 6;
inline constexpr UINT8 kCardReaderRootPortNumber = 7; // in the function-disable register
inline constexpr PciLocation kCardReaderRootPort = {0, kPchRootPortDevice,
                                                    kCardReaderRootPortFunction, 0};

// The memory window the root port forwards while Restore writes the card reader.
inline constexpr UINT32 kRootPortTemporaryWindow = 0xFEF0FEF0;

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

// Device 0 on the card reader's bus, functions 0 and 1. Built where they are used, so that a
// location is a value in a register, never a structure returned through memory.
inline PciLocation CardReaderFn0(UINT16 Register) {
  return {static_cast<UINT8>(CardReaderBus), 0, 0, Register};
}
inline PciLocation CardReaderFn1(UINT16 Register) {
  return {static_cast<UINT8>(CardReaderBus), 0, 1, Register};
}

// The unlocked-update bracket: clears function 0's write lock and returns 0xD0 as it was;
// WriteLockRestore puts that value back, whatever its bit 31 was.
UINT32 WriteLockRelease();
void WriteLockRestore(UINT32 Lock);

// Read-modify-write of the 8-bit power-management control of one function: D3hot.
void CardReaderPowerOff(PciLocation Pmcsr);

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
