/*
 * Puts the PCI host bridge and the PM timer on the port bus and advances virtual time after port
 * accesses.
 */
#include "sim/hw/hardware.h"

namespace sim {

Hardware::Hardware(Trace& trace_in, VirtualClock& clock_in)
    : trace(trace_in), clock(clock_in), ports(trace_in), mmio(trace_in), pci(trace_in),
      pm_timer(clock_in) {
  ports.Map(0x0CF8, 0x0CFF, &pci);
  ports.Map(kPmTimerPort, kPmTimerPort + 3, &pm_timer);
  ports.after_access = [this] { clock.Advance(port_access_ns); };
}

} // namespace sim
