/*
 * Copies bytes between a vector and an access value one at a time, checking each against the end,
 * so an access that straddles it is partly served.
 */
#include "sim/hw/memory_region.h"

namespace sim {

uint64_t MemoryRegion::MmioRead(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    // In an 8-byte region ending in 0x11, 0x22, a 4-byte read at offset 6 returns 0xFFFF2211.
    const uint64_t byte = at < bytes_.size() ? bytes_[at] : 0xFF;
    value |= byte << (8 * i);
  }
  return value;
}

void MemoryRegion::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at < bytes_.size()) {
      bytes_[at] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
}

} // namespace sim
