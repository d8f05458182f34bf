/*
 * Implements the window as a selected index plus a 256-byte register store, with optional
 * per-index handlers on top. The host first writes the index port, then uses the data port, and
 * the index stays selected until it is written again. Handlers take part only in data-port
 * accesses.
 */
#include "sim/hw/index_window.h"

#include <fmt/format.h>

#include "sim/hw/access_width.h"

namespace sim {
IndexDataWindow::IndexDataWindow(uint16_t index_port, uint16_t data_port)
    : index_port_(index_port), data_port_(data_port) {
  // Every register is plain storage until a board or a test says otherwise; those the map
  // declares take their declared behaviour.
  for (unsigned index = 0; index < 256; index += 4) {
    regs_.Declare({index, 4, nullptr, kStorage32});
  }
  Map().ApplyMasks(regs_);
}

// The ports are byte registers: a wider access moves its low byte and reads zeros above it.
uint32_t IndexDataWindow::PortRead(uint16_t port, unsigned width) {
  if (!responding) {
    return AllOnes(width);
  }
  if (port == index_port_) {
    return index_;
  }
  if (port == data_port_) {
    const Knob& knob = knobs_[index_];
    // A read handler replaces the stored byte entirely; it can call Get itself to mix stored bits
    // in.
    return knob.read ? knob.read() : Get(index_);
  }
  return AllOnes(width);
}

void IndexDataWindow::PortWrite(uint16_t port, unsigned /*width*/, uint32_t value) {
  if (!responding) {
    return;
  }
  const auto byte = static_cast<uint8_t>(value);
  if (port == index_port_) {
    index_ = byte;
  } else if (port == data_port_) {
    // The store applies the write mask first, so the handler gets the resulting register and not
    // the byte sent: with mask 0x0F, writing 0x55 over 0xA0 passes on 0xA5.
    regs_.Write(index_, 1, byte);
    if (const Knob& knob = knobs_[index_]; knob.written) {
      knob.written(Get(index_));
    }
  }
}

const RegisterMap& IndexDataWindow::Map() {
  static const RegisterMap map({EcWindowRegs::LanWake::Reg});
  return map;
}

std::vector<RegisterSlot> IndexDataWindow::RegisterSlots() const {
  std::vector<RegisterSlot> slots;
  for (unsigned index = 0; index < 256; ++index) {
    const std::string& name = Name(static_cast<uint8_t>(index));
    slots.push_back({fmt::format("[{:02X}]{}", index, name.empty() ? "" : " " + name), 8, name,
                     Map().At(index)});
  }
  return slots;
}

// Fills 256 values in the order of RegisterSlots. They are the stored bytes, so an index with a
// read handler may show something other than what the host reads.
void IndexDataWindow::ReadRegisters(uint32_t* values) const {
  for (unsigned index = 0; index < 256; ++index) {
    values[index] = Get(static_cast<uint8_t>(index));
  }
}

std::string_view IndexDataWindow::PortName(uint16_t port) const {
  if (port == index_port_) {
    return "WINDOW_INDEX";
  }
  if (port == data_port_) {
    const uint8_t index = index_;
    return data_names_.Get(index, [this, index] {
      const std::string& name = knobs_[index].name;
      return fmt::format("WINDOW_DATA[{:02X}]{}", index, name.empty() ? "" : " " + name);
    });
  }
  return {};
}

} // namespace sim
