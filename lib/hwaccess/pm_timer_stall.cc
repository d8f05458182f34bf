#include "hwaccess/smm_access.h"

namespace {

// The PM timer counts about 3.58 ticks a microsecond and wraps every 2^24 ticks.
constexpr UINT64 kTicksPerMicrosecondTimes100 = 358;
constexpr UINT64 kTimerBits = 24;
constexpr UINT64 kTimerMask = 0xFFFFFF;

} // namespace

void PmTimerStall(UINT64 Microseconds) {
  if (Microseconds == 0) {
    return;
  }
  const UINT64 start = IoRead32(kPmTimerPort);
  const UINT64 end = Microseconds * kTicksPerMicrosecondTimes100 / 100 + start + 1;
  // Whole timer periods still to see, then the position within the last one.
  UINT64 laps = end >> kTimerBits;
  const UINT64 target = end & kTimerMask;

  UINT64 last = start;
  for (;;) {
    if (laps == 0 && last >= target) {
      return;
    }
    const UINT64 now = IoRead32(kPmTimerPort);
    if (now < last) {
      // The counter wrapped. A wrap during the last lap ends the wait at once.
      if (laps == 0) {
        return;
      }
      --laps;
    }
    last = now;
  }
}
