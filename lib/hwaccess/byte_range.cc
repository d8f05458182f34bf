/*
 * Fills byte ranges; clearing is a fill with zero, and a zero Length leaves Buffer untouched.
 */
#include "hwaccess/byte_range.h"

void* FillBytes(void* Buffer, UINT8 Value, UINTN Length) {
  UINT8* bytes = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Length; ++i) {
    bytes[i] = Value;
  }
  return Buffer;
}

void ClearBytes(void* Buffer, UINTN Length) {
  if (Length != 0) {
    FillBytes(Buffer, 0, Length);
  }
}
