// KbcSetupDxe: turns the code the board reports into a one-bit configuration value for the
// keyboard controller (ports 0x60/0x64), unless Setup withholds it, and raises software SMI 0xC6
// when the code recorded in the board data differs from the reported one. Private to the module.
#pragma once

#include "board/board_data.h"
#include "board/board_query.h"
#include "board/byte_store.h"
#include "uefi/uefi.h"

// ---- The board's protocols, located once by the entry point.

extern constinit BOARD_DATA_PROTOCOL* BoardData;
extern constinit BYTE_STORE_PROTOCOL* ByteStore;
extern constinit BOARD_QUERY_PROTOCOL* BoardQuery;

// ---- Codes and their configuration bits.

struct CODE_BIT_ROW {
  UINT16 Code;
  UINT8 BitValue;
};

inline constexpr UINT32 kCodeBitRows = 4;
extern const CODE_BIT_ROW CodeBitTable[kCodeBitRows];

// On a match in CodeBitTable (all 16 bits compared, first row first), replaces *Code by the
// row's bit value and sets *Flag to 1; otherwise leaves both alone.
void MapCodeToBit(UINT16* Code, UINT8* Flag);

// ---- Keyboard controller.

// Every wait on the controller is bounded by this many microseconds.
inline constexpr UINT32 kKbcBudgetMicroseconds = 100000;

// EFI_SUCCESS once the controller has taken the last byte written (IBF clear), EFI_TIMEOUT when
// the budget is spent first. A budget of 0 times out at once.
EFI_STATUS KbcWaitInputEmpty(UINT32 BudgetMicroseconds);
// Writes a command byte to port 0x64 between two waits for an empty input buffer.
EFI_STATUS KbcWriteCommand(UINT8 Command, UINT32 BudgetMicroseconds);
// Writes a data byte to port 0x60 between two waits, each with kKbcBudgetMicroseconds.
EFI_STATUS KbcWriteData(UINT8 Data);
// The configuration sequence 0xCA, 0x20, Value; the first failure stops it with
// EFI_DEVICE_ERROR and the later bytes are not sent.
EFI_STATUS KbcSendConfig(UINT8 Value);
