// A plain block of memory on the memory bus: reads return what was written, little-endian, as RAM
// does. Bytes an access reaches past the end of the block read all ones and ignore writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/hw/mmio_bus.h"

namespace sim {

class MemoryRegion : public MmioDevice {
public:
  explicit MemoryRegion(size_t size, uint8_t fill = 0, std::string name = {})
      : bytes_(size, fill), name_(std::move(name)) {}

  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  std::string_view MmioName(uint64_t /*offset*/) const override { return name_; }

  size_t Size() const { return bytes_.size(); }
  std::span<uint8_t> Bytes() { return bytes_; }
  std::span<const uint8_t> Bytes() const { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
  std::string name_;
};

} // namespace sim
