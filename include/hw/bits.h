// Register fields as masks: a field is the mask of its bits, written as the datasheet numbers
// them; the value of a multi-bit field is placed with FieldValue, and masks that clear or keep
// fields are derived from the fields (~kPmcsrPmeEnable), never written out.
#pragma once

#include "uefi/base.h"

constexpr UINT32 Bit(unsigned n) {
  return UINT32{1} << n;
}

// Bits msb..lsb, both included.
constexpr UINT32 Bits(unsigned msb, unsigned lsb) {
  return (msb - lsb >= 31 ? ~UINT32{0} : ((UINT32{2} << (msb - lsb)) - 1)) << lsb;
}

// `value` placed in `field`.
constexpr UINT32 FieldValue(UINT32 field, UINT32 value) {
  return (value << __builtin_ctz(field)) & field;
}

// Whether `value` fits `field`: placing it loses no bits.
constexpr bool FitsField(UINT32 field, UINT32 value) {
  return (value & ~(field >> __builtin_ctz(field))) == 0;
}

// The value held in `field` of `reg`.
constexpr UINT32 FieldOf(UINT32 field, UINT32 reg) {
  return (reg & field) >> __builtin_ctz(field);
}

static_assert(Bits(1, 0) == 0x3 && Bits(19, 18) == 0xC0000 && Bits(31, 0) == 0xFFFFFFFF);
static_assert(FieldValue(Bits(13, 10), 0xD) == 0x3400);
static_assert(FitsField(Bits(13, 10), 0xF) && !FitsField(Bits(13, 10), 0x10));
static_assert(FitsField(Bits(31, 0), 0xFFFFFFFF));
