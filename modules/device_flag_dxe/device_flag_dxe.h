// DeviceFlagDxe: publishes whether one particular device is on board as DEVICE_FLAG_PROTOCOL,
// whose interface is the one-byte DeviceFlag. The device is recognised by the identifier pair
// that DEVICE_ID_PROTOCOL reports for selector 10; the pair is a board build setting
// (BOARD_DEVICE_FLAG_VENDOR_ID / BOARD_DEVICE_FLAG_PRODUCT_ID, defaults 0x8087 / 0x07DA in
// cmake/BoardSettings.cmake). A flag once seen is remembered in byte-store item 51. Private to
// the module.
#pragma once

#include "board/board_data.h"
#include "board/byte_store.h"
#include "board/device_id.h"
#include "uefi/uefi.h"

// The interface of DEVICE_FLAG_PROTOCOL: 1 when the device is on board, else 0.
extern constinit UINT8 DeviceFlag;

// ---- The board's protocols, located once by the entry point.

extern constinit BOARD_DATA_PROTOCOL* BoardData;
extern constinit DEVICE_ID_PROTOCOL* DeviceId;
extern constinit BYTE_STORE_PROTOCOL* ByteStore;

// ---- Device detection.

struct DEVICE_ID_ROW {
  UINT16 VendorId;
  UINT16 ProductId;
};

inline constexpr UINT32 kDeviceIdRows = 1;
extern const DEVICE_ID_ROW DeviceIdTable[kDeviceIdRows];

// Asks DEVICE_ID_PROTOCOL for the pair of device selector 10: true when a device is reported
// (vendor identifier not 0) and the pair is a row of DeviceIdTable.
bool FlaggedDeviceReported();

// ---- The remembered flag.

// Byte-store item 51 keeps a flag once seen; item 43, when not 0, stops a remembered flag from
// standing in for a device not seen. Sets DeviceFlag from the remembered value where it stands,
// otherwise brings item 51 in line with DeviceFlag.
void ReconcileRememberedFlag();
