// BatteryIdDxe: tells whether battery 1, battery 2 or either carries the reference
// identification, learnt once per boot from the embedded controller (EC). Private to the module.
#pragma once

#include "board/board_data.h"
#include "board/board_query.h"
#include "protocols/battery_id.h"
#include "uefi/uefi.h"

// ---- Module state. Everything is module-global and zero at load.

extern constinit BATTERY_ID_PROTOCOL BatteryIdInterface;
extern constinit BOARD_QUERY_PROTOCOL* BoardQuery;
extern constinit BOARD_DATA_PROTOCOL* BoardData;

// Set once an EC port wait or a mailbox request has run out of time. While it is set the EC
// access below sends nothing to ports 0x62/0x66: every port wait fails at once, so an EC that does
// not answer costs one budget in a scan cycle, not one per poll. The scan clears it after a cycle
// in which it was set, so a transient failure costs that cycle only, and leaves it set once the
// EC has timed out in two cycles in a row.
extern constinit BOOLEAN EcTimedOut;

// ---- The protocol function.

UINT8 EFIAPI QueryBatteryMatch(UINT64 Type);

// ---- Embedded-controller access (ACPI EC interface on ports 0x62/0x66, mailbox in EC RAM at
// 0xE0, register file behind the index/data window at 0xFD70/0xFD74).

// Port handshake. Each waits in 30 us steps against a budget in microseconds and returns
// EFI_TIMEOUT once it is spent.
EFI_STATUS EcWriteCommand(UINT8 Command, UINT32 Budget);
EFI_STATUS EcWriteData(UINT8 Data, UINT32 Budget);
EFI_STATUS EcReadData(UINT8* Data, UINT32 Budget);

// One byte of EC RAM through commands 0x80 and 0x81; a failed step gives EFI_DEVICE_ERROR.
EFI_STATUS EcRamRead(UINT8 Address, UINT8* Value);
EFI_STATUS EcRamWrite(UINT8 Address, UINT8 Value);

// One mailbox transaction: the request code goes to EC RAM 0xE0, the EC writes 0 there when it
// has put the result at 0xE1.
EFI_STATUS EcMailboxRequest(UINT8 Code);
EFI_STATUS EcQueryRevision(UINT8* Revision);
// Twelve characters into Text: eleven of identification and a terminating 0. Selector 0 is
// battery 1, 1 is battery 2.
EFI_STATUS EcReadBatteryId(UINT8 Selector, CHAR16* Text);
// Count bytes of EC RAM from Address: one character each when Raw, else two BCD digits each.
void EcRamReadChars(UINT8 Address, CHAR16* Text, BOOLEAN Raw, UINT8 Count);

// Window registers 0xC1 (presence bits) and 0xD5/0xD6 (markers of battery 1 and 2).
UINT8 ReadBatteryPresence();
UINT8 ReadBatteryMarker(UINT8 Selector);

// Compares at most Count characters; 0 when equal.
INTN WideStrnCmp(const CHAR16* First, const CHAR16* Second, UINT64 Count);
