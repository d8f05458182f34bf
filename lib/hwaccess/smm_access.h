// The SMM back-end's own primitives beside the common family (hw_access.h): memory-mapped
// registers through SmmIo, and the busy-wait on the ACPI PM timer.
#pragma once

#include "hwaccess/hw_access.h"

UINT32 MmioRead32(UINT64 Address);
void MmioWrite32(UINT64 Address, UINT32 Value);
UINT32 MmioOr32(UINT64 Address, UINT32 OrMask);
UINT32 MmioAnd32(UINT64 Address, UINT32 AndMask);

// Busy-waits at least Microseconds on the PM timer.
void PmTimerStall(UINT64 Microseconds);
