// How a call into module code ended, on either back-end.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class Backend { kHost, kReal };

// "host" or "real".
const char* BackendName(Backend backend);

struct CallOutcome {
  enum class End {
    kReturned, // the function returned; `value` holds its result
    kFault,    // a real image touched memory it has no business in, or broke an instruction
    kHang,     // a real image spent its instruction budget
  };
  End end = End::kReturned;
  uint64_t value = 0;        // the result register (RAX, or EDX:EAX on IA32)
  uint64_t address = 0;      // instruction address where a fault or hang stopped the call
  std::string where;         // that address as image+offset
  std::string what;          // what went wrong
  uint64_t instructions = 0; // instructions the call executed (real images)

  bool Returned() const { return end == End::kReturned; }
  // "returned 0x0", "fault at LanSleepSmm+0x1a2: read of unmapped memory at 0x...".
  std::string Describe() const;
};

} // namespace sim
