// The board's hardware: the port and memory buses, the PCI host bridge on ports 0xCF8-0xCFF and
// the ACPI PM timer. Device models (root ports, controllers, the EC, the keyboard controller)
// are attached to these by the board description.
#pragma once

#include "sim/base/clock.h"
#include "sim/base/trace.h"
#include "sim/hw/mmio_bus.h"
#include "sim/hw/pci.h"
#include "sim/hw/pm_timer.h"
#include "sim/hw/port_bus.h"

namespace sim {

inline constexpr uint16_t kPmTimerPort = 0x1808;

class Hardware {
public:
  Hardware(Trace& trace, VirtualClock& clock);
  Hardware(const Hardware&) = delete;
  Hardware& operator=(const Hardware&) = delete;

  Trace& trace;
  VirtualClock& clock;
  PortBus ports;
  MmioBus mmio;
  PciHostBridge pci;
  PmTimer pm_timer;

  // Virtual time one I/O port access takes (an LPC or chipset I/O cycle is about a
  // microsecond). Busy-waits on the PM timer advance through it.
  uint64_t port_access_ns = 1000;
};

} // namespace sim
