// The chipset's software SMI command port (APM_CNT, I/O 0xB2): a byte written here raises an
// SMI, with the byte as the command for the SMI handlers. The port keeps the last byte written
// and reads it back. Each SMI is recorded, and marked in the trace as a "software SMI" note
// ahead of the port write that raised it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/trace.h"
#include "sim/hw/port_bus.h"

namespace sim {

class SmiPort : public PortDevice {
public:
  static constexpr uint16_t kPort = 0xB2;

  SmiPort(Trace& trace, const VirtualClock& clock) : trace_(trace), clock_(clock) {}

  struct Smi {
    uint8_t command;
    uint64_t time_ns;
    std::string image; // the image that raised it, when one was running
  };
  // Every software SMI raised, in order.
  const std::vector<Smi>& Smis() const { return smis_; }

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view PortName(uint16_t port) const override;

private:
  Trace& trace_;
  const VirtualClock& clock_;
  uint8_t command_ = 0;
  std::vector<Smi> smis_;
};

} // namespace sim
