// Byte-range helpers.
#pragma once

#include "uefi/base.h"

// Stores Value into each of Length bytes, ascending; returns Buffer.
void* FillBytes(void* Buffer, UINT8 Value, UINTN Length);

void ClearBytes(void* Buffer, UINTN Length);
