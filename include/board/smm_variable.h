// SMM_VARIABLE_PROTOCOL: the variable services, callable inside SMM.
#pragma once

#include "uefi/base.h"

struct SMM_VARIABLE_PROTOCOL {
  // DataSize goes in as the buffer's size and comes back as the data's size, hence a pointer here
  // and a plain value in SetVariable.
  EFI_STATUS(EFIAPI* GetVariable)
  (const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
   void* Data);
  // Must stay between the other two: with 8-byte pointers it takes offset 8 and so puts
  // SetVariable at 16.
  EFI_STATUS(EFIAPI* GetNextVariableName)
  (UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
  EFI_STATUS(EFIAPI* SetVariable)
  (const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
   const void* Data);
};

#if defined(__x86_64__)
static_assert(offsetof(SMM_VARIABLE_PROTOCOL, GetVariable) == 0);
static_assert(offsetof(SMM_VARIABLE_PROTOCOL, SetVariable) == 16);
#endif

inline constexpr EFI_GUID SMM_VARIABLE_PROTOCOL_GUID = {
    0xCDFCA3E8, 0xC45C, 0x47BA, {0xBA, 0x50, 0xF5, 0xC2, 0xEA, 0xE3, 0x3E, 0x7E}};
