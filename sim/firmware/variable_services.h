// GetVariable and SetVariable on the core's variable store, traced and subject to the fault
// knobs under `service`: the runtime services reach them as "GetVariable"/"SetVariable", the
// board's SMM variable protocol as "SmmVariable.GetVariable"/"SmmVariable.SetVariable".
#pragma once

#include "uefi/base.h"

namespace sim {

EFI_STATUS GetVariableAs(const char* service, const CHAR16* VariableName,
                         const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                         void* Data);
EFI_STATUS SetVariableAs(const char* service, const CHAR16* VariableName,
                         const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                         const void* Data);

} // namespace sim
