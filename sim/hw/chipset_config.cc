/*
 * Holds the register window as an array of bytes, lowest byte first, so that accesses of any width
 * or alignment are put together byte by byte. The function-disable register has no copy of its
 * own: its value is read back out of those bytes whenever it is needed. A power-on reset and a
 * write to that register both end by passing the port bits on to the PCI host bridge, which does
 * the hiding.
 */
#include "sim/hw/chipset_config.h"

#include <fmt/format.h>

#include "sim/hw/access_width.h"

namespace sim {

ChipsetConfigBlock::ChipsetConfigBlock(PciHostBridge& pci, uint32_t function_disable_reset)
    : pci_(pci), function_disable_reset_(function_disable_reset) {
  PowerOnReset();
}

// Functions count from 0 and the fields from 1: function 6 reads RootPort7, bit 22.
bool ChipsetConfigBlock::RootPortDisabled(unsigned function) const {
  return FunctionDisableReg::RootPort(function + 1).Of(FunctionDisable()) != 0;
}

// Unlike MmioRead, which gives 0xFF past the end, at() throws when an offset lies outside the
// window.
uint32_t ChipsetConfigBlock::Read32(uint64_t offset) const {
  uint32_t value = 0;
  for (unsigned i = 0; i < 4; ++i) {
    value |= uint32_t{bytes_.at(offset + i)} << (8 * i);
  }
  return value;
}

void ChipsetConfigBlock::PowerOnReset() {
  bytes_.fill(0);
  for (unsigned i = 0; i < 4; ++i) {
    bytes_[FunctionDisableReg::Reg.offset + i] =
        static_cast<uint8_t>(function_disable_reset_ >> (8 * i));
  }
  // The bytes were filled without going through MmioWrite, so the bridge would keep the old hidden
  // ports without this call.
  ApplyFunctionDisable();
}

void ChipsetConfigBlock::ApplyFunctionDisable() {
  for (unsigned n = 1; n <= kRootPorts; ++n) {
    pci_.SetHidden(kRootPortDevice, n - 1, RootPortDisabled(n - 1));
  }
}

uint64_t ChipsetConfigBlock::MmioRead(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const uint64_t byte = at < kSize ? bytes_[at] : 0xFF;
    value |= byte << (8 * i);
  }
  return value;
}

void ChipsetConfigBlock::MmioWrite(uint64_t offset, unsigned width, uint64_t value) {
  bool function_disable = false;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at >= kSize) {
      continue;
    }
    bytes_[at] = static_cast<uint8_t>(value >> (8 * i));
    function_disable |= Covers(static_cast<unsigned>(at), 1, FunctionDisableReg::Reg.offset);
  }
  // Waits until the loop is done, so the bridge never sees a half-written register.
  if (function_disable) {
    ApplyFunctionDisable();
  }
}

std::string_view ChipsetConfigBlock::MmioName(uint64_t offset) const {
  return names_.Get(offset, [offset] {
    if (const RegisterDecl* r = Map().At(static_cast<unsigned>(offset))) {
      return std::string("RCBA ") + r->name;
    }
    return fmt::format("RCBA+0x{:04X}", offset);
  });
}

std::vector<RegisterSlot> ChipsetConfigBlock::RegisterSlots() const {
  std::vector<RegisterSlot> slots;
  for (const RegisterDecl& r : Map().Registers()) {
    slots.push_back({fmt::format("+{:04X} {}", r.offset, r.name), 32, r.name, &r});
  }
  return slots;
}

// Walks the map in the same order as RegisterSlots, so value i belongs to slot i; the caller
// provides room for one value per slot.
void ChipsetConfigBlock::ReadRegisters(uint32_t* values) const {
  for (const RegisterDecl& r : Map().Registers()) {
    *values++ = Read32(r.offset);
  }
}

const RegisterMap& ChipsetConfigBlock::Map() {
  static const RegisterMap map({FunctionDisableReg::Reg});
  return map;
}

} // namespace sim
