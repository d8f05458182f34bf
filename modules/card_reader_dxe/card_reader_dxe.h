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
#include "hw/card_reader.h"
#include "hw/pch_root_port.h"
#include "hwaccess/direct_access.h"
#include "uefi/uefi.h"

// Root port 0:28.6, with the card reader as device 0 behind it, functions 0 and 1.
inline constexpr UINT8 kCardReaderRootPortFunction = 6;
inline constexpr PciLocation kCardReaderRootPort = {0, kPchRootPortDevice,
                                                    kCardReaderRootPortFunction, 0};

// ---- Module state. Everything is module-global and zero at load.

// Looked up because the board must provide them; not used further.
extern constinit BOARD_QUERY_PROTOCOL* BoardQuery;
extern constinit BOARD_DATA_PROTOCOL* BoardData;
extern constinit UINT32 CardReaderBus;

// Device 0 on the card reader's bus, functions 0 and 1. Built where they are used, so that a
// location is a value in a register, never a structure returned through memory.
inline PciLocation CardReaderFn0(UINT16 Register) {
  return {static_cast<UINT8>(CardReaderBus), 0, 0, Register};
}
inline PciLocation CardReaderFn1(UINT16 Register) {
  return {static_cast<UINT8>(CardReaderBus), 0, 1, Register};
}

// Whether function 0 behind the root port is the card reader.
BOOLEAN CardReaderIdentified();

// The vendor register sequence, with the root port's command register opened for it and put
// back after it.
void ConfigureCardReader();
