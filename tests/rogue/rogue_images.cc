// Rogue images: each entry point does one thing a module must never do, so that the real-image
// back-end shows it contains the module: the call ends as the module's fault or hang, within its
// bounds, and the board goes on. Each image is this source built with ROGUE_BEHAVIOUR naming the
// behaviour its entry runs (the linker keeps only what the entry reaches).
#include "startup/module_lib.h"
#include "uefi/uefi.h"

namespace {

// The board's flash decodes the top 2 MiB below 4 GiB; the processor only reads it.
constexpr UINTN kFlashAddress = 0xFFE00000;
// The POST-code port: a write or read there never blocks, on any board.
constexpr UINT16 kPostCodePort = 0x80;
constexpr UINTN kOneSecondUs = 1000000;
// UD2, the instruction that is defined to be undefined.
constexpr UINT8 kUd2[] = {0x0F, 0x0B};

UINT8 ReadPort(UINT16 port) {
  UINT8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

__attribute__((noinline)) EFI_STATUS Victim() {
  return EFI_SUCCESS;
}

} // namespace

extern "C" {

EFI_STATUS EFIAPI RoguePortLoop(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  for (;;) {
    ReadPort(kPostCodePort);
  }
}

EFI_STATUS EFIAPI RogueStallLoop(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  for (;;) {
    SystemTable->BootServices->Stall(kOneSecondUs);
  }
}

EFI_STATUS EFIAPI RogueSpin(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  for (;;) {
    asm volatile("");
  }
}

EFI_STATUS EFIAPI RogueHalt(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  asm volatile("hlt");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RogueBreakpoint(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  asm volatile("int3");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RogueUndefined(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  asm volatile("ud2");
  return EFI_SUCCESS;
}

// Written as the instruction itself: a compiler may turn a division by a value it cannot know
// into a comparison.
EFI_STATUS EFIAPI RogueDivideByZero(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  asm volatile("xorl %%ecx, %%ecx\n\tdivl %%ecx" ::: "eax", "ecx", "edx");
  return EFI_SUCCESS;
}

// Overwrites a function of its own with UD2, then calls it: the processor must run the new
// bytes, not a stale translation of the old ones.
EFI_STATUS EFIAPI RogueCodeWrite(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_STATUS (*volatile victim)() = Victim;
  auto* code = reinterpret_cast<volatile UINT8*>(reinterpret_cast<UINTN>(victim));
  for (UINTN i = 0; i < sizeof(kUd2); ++i) {
    code[i] = kUd2[i];
  }
  return victim();
}

EFI_STATUS EFIAPI RogueFlashWrite(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  *reinterpret_cast<volatile UINT32*>(kFlashAddress) = 0;
  return EFI_SUCCESS;
}

// The boot services' Stall slot points into the simulator's thunk page: writing there would
// change what every later service call runs.
EFI_STATUS EFIAPI RogueThunkWrite(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  const UINTN stall = reinterpret_cast<UINTN>(SystemTable->BootServices->Stall);
  *reinterpret_cast<volatile UINT8*>(stall) = kUd2[0];
  return EFI_SUCCESS;
}

// An SMM driver whose boot-time copy registers itself with the SMM core as usual, and whose
// SMRAM copy faults at once: the fault happens inside Register, a call nested in the entry.
EFI_STATUS EFIAPI RogueSmmFaultInSmram(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  EFI_SMM_BASE_PROTOCOL* smm_base = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr,
                                   reinterpret_cast<void**>(&smm_base)))) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN in_smm = FALSE;
  smm_base->InSmm(smm_base, &in_smm);
  if (in_smm) {
    asm volatile("ud2");
  }
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                   reinterpret_cast<void**>(&loaded)))) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE smram_copy = nullptr;
  return smm_base->Register(smm_base, loaded->FilePath, nullptr, 0, &smram_copy, FALSE);
}

} // extern "C"

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return ROGUE_BEHAVIOUR(ImageHandle, SystemTable);
}
