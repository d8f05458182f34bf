// CardReaderDxe: programs the vendor configuration registers of the card-reader controller
// behind PCH root port 0:28.6 at boot, through the processor's own configuration ports.
// Private to the module.
//
// The subsystem identifiers it writes are the board settings CardReaderSubsystemIdFn0 and
// CardReaderSubsystemIdFn1 (board/board_settings.h, from the CMake cache variables
// BOARD_CARD_READER_SSID_FN0, default 0x01011217, and BOARD_CARD_READER_SSID_FN1, default
// 0x01021217); CardReaderSmm writes the same values at restore.
#pragma once

#include "board/board_data.h"
#include "board/board_query.h"
#include "uefi/uefi.h"

// Root port 0:28.6.
inline constexpr UINT32 kCardReaderRootPortFunction = 6;

// The card reader: device 0 behind the root port, functions 0 and 1.
inline constexpr UINT32 kCardReaderIdentity = 0x81341217; // device 0x8134, vendor 0x1217

// ---- Module state. Everything is module-global and zero at load.

// Looked up because the board must provide them; not used further.
extern constinit BOARD_QUERY_PROTOCOL* BoardQuery;
extern constinit BOARD_DATA_PROTOCOL* BoardData;
extern constinit UINT32 CardReaderBus;

// ---- Configuration addresses (PciLinearAddress form).
UINT32 RootPortRegister(UINT32 Register);
UINT32 CardReaderFn0(UINT32 Register);
UINT32 CardReaderFn1(UINT32 Register);

// Whether function 0 behind the root port is the card reader.
BOOLEAN CardReaderIdentified();

// The vendor register sequence, with the root port's command register opened for it and put
// back after it.
void ConfigureCardReader();
