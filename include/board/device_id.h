// DEVICE_ID_PROTOCOL: the identifier pair of an on-board device, by selector.
#pragma once

#include "uefi/base.h"

struct DEVICE_ID_PROTOCOL {
  // A first identifier of 0 means no device.
  EFI_STATUS(EFIAPI* GetDeviceIds)(UINT8 Selector, UINT16* FirstId, UINT16* SecondId);
};

#if defined(__x86_64__)
static_assert(offsetof(DEVICE_ID_PROTOCOL, GetDeviceIds) == 0);
#endif

inline constexpr EFI_GUID DEVICE_ID_PROTOCOL_GUID = {
    0xA8071295, 0x2A86, 0x448D, {0xB2, 0xA9, 0x72, 0x87, 0x64, 0x3B, 0xAA, 0x17}};
