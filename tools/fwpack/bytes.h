// Little-endian access to byte buffers, bounds-checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "error.h"

namespace fwpack {

// Compares the length with what is left after the offset instead of adding the two, so a huge
// offset cannot wrap around. The offset test must come first, or the subtraction could wrap. An
// offset equal to the size passes with a length of 0.
inline void RequireRange(std::span<const uint8_t> bytes, uint64_t offset, uint64_t length) {
  if (offset > bytes.size() || length > bytes.size() - offset) {
    throw Error("read past the end of the data");
  }
}

// The width may be at most 8, the bytes of the result. Bytes 34 12 read with width 2 give 0x1234.
inline uint64_t ReadLe(std::span<const uint8_t> bytes, uint64_t offset, unsigned width) {
  RequireRange(bytes, offset, width);
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= uint64_t{bytes[offset + i]} << (8 * i);
  }
  return value;
}

// Value bits above the width are dropped: 0x12345 with width 2 is stored as 45 23.
inline void WriteLe(std::span<uint8_t> bytes, uint64_t offset, unsigned width, uint64_t value) {
  RequireRange(bytes, offset, width);
  for (unsigned i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline uint16_t ReadU16(std::span<const uint8_t> b, uint64_t o) {
  return static_cast<uint16_t>(ReadLe(b, o, 2));
}
inline uint32_t ReadU32(std::span<const uint8_t> b, uint64_t o) {
  return static_cast<uint32_t>(ReadLe(b, o, 4));
}
inline uint64_t ReadU64(std::span<const uint8_t> b, uint64_t o) {
  return ReadLe(b, o, 8);
}

// Appends the bytes of a layout structure as they lie in memory (little-endian host).
template <typename T>
void AppendStruct(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// Writes a 24-bit size field.
inline void PutSize24(uint8_t (&field)[3], uint32_t size) {
  field[0] = static_cast<uint8_t>(size);
  field[1] = static_cast<uint8_t>(size >> 8);
  field[2] = static_cast<uint8_t>(size >> 16);
}

// The sum wraps modulo 256.
inline uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (const uint8_t b : bytes) {
    sum = static_cast<uint8_t>(sum + b);
  }
  return sum;
}

// Works for an alignment that is not a power of two, but not for zero. 5 aligned to 4 gives 8; 8
// stays 8.
constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

} // namespace fwpack
