# Board constants that are build settings: a board port changes them here or on the configure
# command line (-DNAME=value), without touching code. Every build of the tree — host, X64 and
# IA32 — sees the same values, through include/board/board_settings.h.

# The card reader's subsystem identifiers, written by both card-reader modules: bits 31:16 the
# subsystem device identifier, bits 15:0 the subsystem vendor identifier (the same vendor half in
# both). Function 0 takes its value in register 0x40, function 1 in register 0x2C.
set(BOARD_CARD_READER_SSID_FN0 "0x01011217" CACHE STRING
    "Card reader function 0 subsystem identifier (device << 16 | vendor)")
set(BOARD_CARD_READER_SSID_FN1 "0x01021217" CACHE STRING
    "Card reader function 1 subsystem identifier (device << 16 | vendor)")

# The identifier pair of the device whose presence DeviceFlagDxe publishes.
set(BOARD_DEVICE_FLAG_VENDOR_ID "0x8087" CACHE STRING "Flagged device: vendor identifier")
set(BOARD_DEVICE_FLAG_PRODUCT_ID "0x07DA" CACHE STRING "Flagged device: product identifier")

set(PLATFORM_BOARD_SETTINGS
    BOARD_CARD_READER_SSID_FN0 BOARD_CARD_READER_SSID_FN1 BOARD_DEVICE_FLAG_VENDOR_ID
    BOARD_DEVICE_FLAG_PRODUCT_ID)

set(PLATFORM_BOARD_SETTING_DEFINITIONS "")
set(PLATFORM_BOARD_SETTING_ARGS "")
foreach(setting IN LISTS PLATFORM_BOARD_SETTINGS)
  list(APPEND PLATFORM_BOARD_SETTING_DEFINITIONS "${setting}=${${setting}}")
  list(APPEND PLATFORM_BOARD_SETTING_ARGS "-D${setting}=${${setting}}")
endforeach()

# Where the firmware volume sits in flash: the top 4 GiB flash window, 2 MiB below the reset
# vector, far enough down to leave the top of the flash to the boot block that holds the reset
# vector and the PEI core. fwpack builds the volume for this address and the simulator's real
# back-end maps it there.
set(PLATFORM_FV_BASE "0xFFE00000" CACHE STRING "Flash address of platform-modules.fv")
set(PLATFORM_FV_SIZE "0x10000" CACHE STRING "Size of platform-modules.fv in bytes")
set(PLATFORM_FV_BLOCK_SIZE "0x1000" CACHE STRING "Flash erase block size of platform-modules.fv")
