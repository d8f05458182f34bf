// Small helpers for device models that decode accesses of 1, 2 or 4 bytes.
#pragma once

#include <cstdint>

namespace sim {

// What an access of `width` bytes reads where nothing drives the bus.
inline uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// Whether an access of `width` bytes at `offset` touches any byte of the register at `reg`,
// `reg_width` bytes wide.
inline bool Covers(unsigned offset, unsigned width, unsigned reg, unsigned reg_width = 4) {
  return offset < reg + reg_width && reg < offset + width;
}

} // namespace sim
