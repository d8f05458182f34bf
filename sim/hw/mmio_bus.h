// The physical memory space as the processor's memory-mapped accesses see it: device register
// windows, and plain memory regions. An address nobody claims reads all ones and ignores writes.
// Every access is traced when it completes, after any event the device records meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/trace.h"

namespace sim {

class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  // offset is relative to the start of the claimed window; width 1, 2, 4 or 8 bytes.
  virtual uint64_t MmioRead(uint64_t offset, unsigned width) = 0;
  virtual void MmioWrite(uint64_t offset, unsigned width, uint64_t value) = 0;
  virtual std::string_view MmioName(uint64_t /*offset*/) const { return {}; }
};

class MmioBus {
public:
  explicit MmioBus(Trace& trace) : trace_(trace) {}

  void Map(uint64_t base, uint64_t size, MmioDevice* device);
  void Unmap(MmioDevice* device);

  uint64_t Read(uint64_t address, unsigned width, AccessPath path);
  void Write(uint64_t address, unsigned width, uint64_t value, AccessPath path);

  struct Window {
    uint64_t base;
    uint64_t size;
    MmioDevice* device;
  };
  const std::vector<Window>& Windows() const { return windows_; }
  // Whether one device's window holds every byte of [address, address + size).
  bool Holds(uint64_t address, uint64_t size) const;

private:
  const Window* Find(uint64_t address) const;

  Trace& trace_;
  std::vector<Window> windows_;
};

} // namespace sim
