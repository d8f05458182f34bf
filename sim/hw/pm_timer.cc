#include "sim/hw/pm_timer.h"

namespace sim {

uint32_t PmTimer::Count() const {
  if (frozen_) {
    return start_count_ & mask_;
  }
  // now_ns * 3579545 overflows 64 bits after about 1.4 hours of virtual time.
  const unsigned __int128 ticks =
      static_cast<unsigned __int128>(clock_.Now()) * kFrequencyHz / 1'000'000'000u;
  return static_cast<uint32_t>((start_count_ + static_cast<uint64_t>(ticks & mask_)) & mask_);
}

// The timer register is a dword at a dword-aligned port; the low port bits select its byte.
// Bits 31:24 read zero on a 24-bit timer; bytes an access reaches past the register read all ones.
uint32_t PmTimer::PortRead(uint16_t port, unsigned width) {
  const uint32_t count = Count();
  const unsigned first = port & 3u;
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned byte = first + i;
    const uint32_t b = byte < 4 ? (count >> (8 * byte)) & 0xFF : 0xFF;
    value |= b << (8 * i);
  }
  return value;
}

// The timer is read-only.
void PmTimer::PortWrite(uint16_t /*port*/, unsigned /*width*/, uint32_t /*value*/) {}

std::string_view PmTimer::PortName(uint16_t /*port*/) const {
  return "PM1_TMR";
}

} // namespace sim
