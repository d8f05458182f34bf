// The card reader's two protocols: the SMM restore service and the boot-time ready marker.
#pragma once

#include "uefi/base.h"

// Lives in SMRAM; Restore reaches the hardware through the SMM CPU I/O interface.
struct CARD_READER_RESTORE_PROTOCOL {
  EFI_STATUS(EFIAPI* Restore)();
};

#if defined(__x86_64__)
static_assert(offsetof(CARD_READER_RESTORE_PROTOCOL, Restore) == 0);
static_assert(sizeof(CARD_READER_RESTORE_PROTOCOL) == 8);
#endif

inline constexpr EFI_GUID CARD_READER_RESTORE_PROTOCOL_GUID = {
    0xBB97306E, 0x9815, 0x45BF, {0x9D, 0x7B, 0xC2, 0xCF, 0xD1, 0x80, 0x04, 0xB8}};

// Installed with a null interface: its presence is the whole message.
inline constexpr EFI_GUID CARD_READER_READY_PROTOCOL_GUID = {
    0xEBD31B43, 0xD15F, 0x4CAC, {0xA6, 0xFC, 0x54, 0xC5, 0x81, 0xBC, 0x10, 0x34}};
