// The processor's I/O port space. Devices claim port ranges; a port nobody claims reads all ones
// and ignores writes, as on a real bus. Every access is traced when it completes, after any event
// the device records while it handles the access (those carry the access's path).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/trace.h"

namespace sim {

class PortDevice {
public:
  virtual ~PortDevice() = default;
  // width is 1, 2 or 4 bytes; port is the first port of the access.
  virtual uint32_t PortRead(uint16_t port, unsigned width) = 0;
  virtual void PortWrite(uint16_t port, unsigned width, uint32_t value) = 0;
  // Decoded register name for the trace, empty when the device has none for this port; the text
  // lives as long as the device (the trace keeps a view of it).
  virtual std::string_view PortName(uint16_t /*port*/) const { return {}; }
};

class PortBus {
public:
  explicit PortBus(Trace& trace) : trace_(trace) {}

  // Claims [first, last] for device. A later claim of an overlapping range wins.
  void Map(uint16_t first, uint16_t last, PortDevice* device);
  void Unmap(PortDevice* device);

  // The device that claims port now, or null.
  PortDevice* DeviceAt(uint16_t port) const { return Find(port); }

  uint32_t Read(uint16_t port, unsigned width, AccessPath path);
  void Write(uint16_t port, unsigned width, uint32_t value, AccessPath path);

  // Called once each access has completed: an I/O cycle takes time on the real bus, and the
  // board charges it to the virtual clock here, so that a device sampled during the access
  // (the PM timer) sees the time the access started.
  std::function<void()> after_access;

private:
  struct Range {
    uint16_t first;
    uint16_t last;
    PortDevice* device;
  };
  PortDevice* Find(uint16_t port) const { return devices_[claimant_[port]]; }
  // Works out the claimant of every port again from the claims, in order; a claim takes its
  // ports over from earlier ones.
  void Rebuild();
  void Claim(const Range& range);

  Trace& trace_;
  std::vector<Range> ranges_;
  // What an access asks: by port, an index into devices_ (0: nobody).
  std::vector<PortDevice*> devices_{nullptr};
  std::vector<uint8_t> claimant_ = std::vector<uint8_t>(0x10000);
};

} // namespace sim
