#include "hw/acpi_pm.h"
#include "hwaccess/smm_access.h"

namespace {

// The PM timer counts about 3.58 ticks a microsecond and wraps every 2^24 ticks.
constexpr UINT64 kTicksPerMicrosecondTimes100 = 358;
constexpr UINT64 kTimerBits = 24;
constexpr UINT64 kTimerMask = kPmTimerValue;

// A running timer moves by a tick every 0.28 us, far faster than the processor can read an I/O
// port (about 1 us a read). This many identical readings in a row — about a millisecond without
// a tick — mean the timer is stopped or absent (reading all ones): the wait ends there rather
// than holding the caller, in SMM, beyond the time an SMI may take.
constexpr UINT32 kStoppedTimerReadings = 1024;

} // namespace

// Every reading is taken as the 24-bit count. A chipset that runs the timer as a 32-bit counter
// (TMR_VAL_EXT) returns 32 bits: counted as they are, a count past 2^24 would turn a 1 ms wait
// into laps of a 32-bit wrap (minutes to days, in SMM). Its low 24 bits wrap every 2^24 ticks
// like the 24-bit timer's, so the one count works on both widths.
void PmTimerStall(UINT64 Microseconds) {
  if (Microseconds == 0) {
    return;
  }
  const UINT64 start = IoRead32(kPmTimerPort) & kTimerMask;
  const UINT64 end = Microseconds * kTicksPerMicrosecondTimes100 / 100 + start + 1;
  // Whole timer periods still to see, then the position within the last one.
  UINT64 laps = end >> kTimerBits;
  const UINT64 target = end & kTimerMask;

  UINT64 last = start;
  UINT32 unchanged = 0;
  for (;;) {
    if (laps == 0 && last >= target) {
      return;
    }
    const UINT64 now = IoRead32(kPmTimerPort) & kTimerMask;
    unchanged = now == last ? unchanged + 1 : 0;
    if (unchanged == kStoppedTimerReadings) {
      return;
    }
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
