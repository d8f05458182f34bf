// GetVariable and SetVariable on the core's variable store, traced and subject to the fault
// knob `service`: the runtime services reach them as GetVariable/SetVariable, the board's SMM
// variable protocol as SmmVariable.GetVariable/SmmVariable.SetVariable.
#pragma once

#include "sim/firmware/fault_injector.h"
#include "uefi/base.h"

namespace sim {

EFI_STATUS GetVariableAs(FaultKnob service, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                         UINT32* Attributes, UINTN* DataSize, void* Data);
EFI_STATUS SetVariableAs(FaultKnob service, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                         UINT32 Attributes, UINTN DataSize, const void* Data);

} // namespace sim
