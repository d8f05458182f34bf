// Small helpers for device models that decode accesses of 1, 2 or 4 bytes.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

// What an access of `width` bytes reads where nothing drives the bus. Ports and configuration
// space carry 1, 2 or 4 bytes (T = uint32_t), memory also 8 (T = uint64_t); any other width is
// no access the bus makes.
template <class T = uint32_t>
T AllOnes(unsigned width) {
  if (width != 1 && width != 2 && width != 4 && width != sizeof(T)) {
    throw std::invalid_argument(fmt::format("an access of {} bytes is not one of 1, 2, 4{}", width,
                                            sizeof(T) > 4 ? " or 8" : ""));
  }
  return width == sizeof(T) ? ~T{0} : (T{1} << (8 * width)) - 1;
}

// Whether an access of `width` bytes at `offset` touches any byte of the register at `reg`,
// `reg_width` bytes wide.
inline bool Covers(unsigned offset, unsigned width, unsigned reg, unsigned reg_width = 4) {
  return offset < reg + reg_width && reg < offset + width;
}

} // namespace sim
