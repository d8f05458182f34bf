// The board's virtual clock. Stall, the PM timer and every modelled latency run on it; nothing
// sleeps for real, so a timeout path costs microseconds of host time.
#pragma once

#include <cstdint>

namespace sim {

class VirtualClock {
public:
  // Nanoseconds since power-on.
  uint64_t Now() const { return now_ns_; }
  void Advance(uint64_t ns) { now_ns_ += ns; }
  void AdvanceMicroseconds(uint64_t us) { now_ns_ += us * 1000; }
  void Set(uint64_t ns) { now_ns_ = ns; }

private:
  uint64_t now_ns_ = 0;
};

} // namespace sim
