// The platform's two status-code protocols. The modules only remember where they are.
#pragma once

#include "uefi/base.h"

struct STATUS_CODE_RUNTIME_PROTOCOL;
struct SMM_STATUS_CODE_PROTOCOL;

inline constexpr EFI_GUID STATUS_CODE_RUNTIME_PROTOCOL_GUID = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
inline constexpr EFI_GUID SMM_STATUS_CODE_PROTOCOL_GUID = {
    0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
