// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz, driven by the virtual
// clock, read at the PM block's timer register (I/O 0x1808 on this board). A chipset may carry
// a 32-bit counter instead (the FADT's TMR_VAL_EXT); a knob selects it.
#pragma once

#include <cstdint>

#include "sim/base/clock.h"
#include "sim/hw/port_bus.h"

namespace sim {

class PmTimer : public PortDevice {
public:
  static constexpr uint64_t kFrequencyHz = 3579545;
  static constexpr uint32_t kMask = 0xFFFFFF;
  static constexpr uint32_t kExtendedMask = 0xFFFFFFFF;

  explicit PmTimer(const VirtualClock& clock) : clock_(clock) {}

  // The count at virtual time 0 (a board knob: the timer need not start at 0), cut to the
  // counter's width.
  void SetStartCount(uint32_t count) { start_count_ = count; }
  // Knob: a 32-bit counter (TMR_VAL_EXT) in place of the 24-bit one.
  void SetExtended(bool extended) { mask_ = extended ? kExtendedMask : kMask; }
  // Fault knob: a timer that does not count (its clock stopped): it reads its start count.
  void SetFrozen(bool frozen) { frozen_ = frozen; }

  // The current count: start + elapsed ticks, modulo 2^24 (2^32 when extended).
  uint32_t Count() const;

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view PortName(uint16_t port) const override;

private:
  const VirtualClock& clock_;
  uint32_t start_count_ = 0;
  uint32_t mask_ = kMask;
  bool frozen_ = false;
};

} // namespace sim
