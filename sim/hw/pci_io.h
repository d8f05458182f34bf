// Processor I/O cycles that the chipset passes on to PCI.
//
// The chipset decodes its own fixed I/O blocks (configuration ports, ACPI PM, GPIO, the LPC
// windows) positively; the rest of the I/O space it offers to PCI, where a cycle is claimed by
// positive decode: a bus-0 function whose I/O BAR covers the port, or a bus-0 bridge whose I/O
// window covers it and which forwards it, and then, behind that bridge, a function or a further
// bridge by the same rule. Nothing here caches a claim: every access asks the hierarchy as it
// stands, so a BAR, a command register, a bridge window, a power state, a present or hidden
// function changed a moment ago counts at once.
//
// The board maps one PciIoDecoder over the I/O range it leaves to PCI; a fixed device mapped
// later over part of that range wins there, as the chipset's own decode does. A device model
// with I/O registers behind a BAR implements PciIoTarget.
#pragma once

#include <cstdint>
#include <string>

#include "sim/hw/pci.h"
#include "sim/hw/port_bus.h"

namespace sim {

class PciIoTarget {
public:
  virtual ~PciIoTarget() = default;
  // Whether the function itself decodes port now: its command register's I/O space enable, a
  // BAR covering the port, a power state in which it decodes. The bridges above it are the
  // decoder's business.
  virtual bool DecodesIo(uint16_t port) const = 0;
  virtual uint32_t IoRead(uint16_t port, unsigned width) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  // Decoded register name for the trace, e.g. "LAN PHYCTL".
  virtual std::string_view IoName(uint16_t /*port*/) const { return {}; }
};

class PciIoDecoder : public PortDevice {
public:
  explicit PciIoDecoder(const PciHostBridge& host) : host_(host) {}

  // The target a cycle at port reaches now, or null (the cycle ends unclaimed: reads all ones,
  // writes are dropped).
  PciIoTarget* Claimant(uint16_t port) const;

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view PortName(uint16_t port) const override;

private:
  const PciHostBridge& host_;
};

} // namespace sim
