// DEVICE_FLAG_PROTOCOL: the interface is one byte, 1 when the device is on board.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID DEVICE_FLAG_PROTOCOL_GUID = {
    0x91E7ADE2, 0x818D, 0x4FFD, {0xBE, 0x87, 0x60, 0x9C, 0x15, 0x92, 0x87, 0x77}};
