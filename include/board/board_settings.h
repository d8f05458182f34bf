// Board constants that are build settings (cmake/BoardSettings.cmake), in one place for every
// module and for the simulated board.
#pragma once

#include "uefi/base.h"

#if !defined(BOARD_CARD_READER_SSID_FN0) || !defined(BOARD_CARD_READER_SSID_FN1) ||                \
    !defined(BOARD_DEVICE_FLAG_VENDOR_ID) || !defined(BOARD_DEVICE_FLAG_PRODUCT_ID)
#error "board settings missing: build through the project's CMake (cmake/BoardSettings.cmake)"
#endif

// Subsystem identifiers of the card reader's two functions: device << 16 | vendor.
inline constexpr UINT32 CardReaderSubsystemIdFn0 = BOARD_CARD_READER_SSID_FN0;
inline constexpr UINT32 CardReaderSubsystemIdFn1 = BOARD_CARD_READER_SSID_FN1;
static_assert((CardReaderSubsystemIdFn0 & 0xFFFF) == (CardReaderSubsystemIdFn1 & 0xFFFF),
              "both card-reader functions carry the same subsystem vendor");

// The device DeviceFlagDxe looks for.
inline constexpr UINT16 DeviceFlagVendorId = BOARD_DEVICE_FLAG_VENDOR_ID;
inline constexpr UINT16 DeviceFlagProductId = BOARD_DEVICE_FLAG_PRODUCT_ID;
