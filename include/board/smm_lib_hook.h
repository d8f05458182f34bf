// SMM_LIB_HOOK_PROTOCOL: a platform hook that the SMM bootstrap hands a pointer cell to.
#pragma once

#include "uefi/base.h"

struct SMM_LIB_HOOK_PROTOCOL {
  void* Reserved;
  // Called with the interface itself and the cell it may fill.
  EFI_STATUS(EFIAPI* ProvideCell)(SMM_LIB_HOOK_PROTOCOL* This, void** Cell);
};

#if defined(__x86_64__)
static_assert(offsetof(SMM_LIB_HOOK_PROTOCOL, ProvideCell) == 8);
#endif

inline constexpr EFI_GUID SMM_LIB_HOOK_PROTOCOL_GUID = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};
