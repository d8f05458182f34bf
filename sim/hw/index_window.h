// An index/data register window: an 8-bit index port selects one of 256 byte registers and the
// data port reads or writes it (the board's window at 0xFD70/0xFD74 into the embedded
// controller's register file). The register file is generic; a device model or a test gives
// single indexes their behaviour: a write mask, a handler that produces the value read, a
// handler that takes the value written, a name for the trace.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/hw/port_bus.h"
#include "sim/hw/register_map.h"

namespace sim {

// The EC registers behind the window whose bits are known, by index.
struct EcWindowRegs {
  // The board's LAN wake line.
  struct LanWake {
    static constexpr FieldDecl WakeEnable{"LAN_WAKE_EN", 5, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl kFields[] = {WakeEnable, Bits(0, 5, FieldKind::kReadWrite),
                                            Bits(6, 2, FieldKind::kReadWrite)};
    static constexpr RegisterDecl Reg{0xEE, 1, "LAN_WAKE", kFields};
  };
};

class IndexDataWindow : public PortDevice, public RegisterSource {
public:
  // This board's window ports, and the register the board's LAN wake line sits in.
  static constexpr uint16_t kIndexPort = 0xFD70;
  static constexpr uint16_t kDataPort = 0xFD74;
  static constexpr uint8_t kLanWake = EcWindowRegs::LanWake::Reg.offset;

  IndexDataWindow(uint16_t index_port, uint16_t data_port);

  uint16_t IndexPort() const { return index_port_; }
  uint16_t DataPort() const { return data_port_; }
  // The index the window selects now.
  uint8_t Index() const { return index_; }

  // The stored register, for set-up and inspection (no handler, no mask).
  uint8_t Get(uint8_t index) const { return static_cast<uint8_t>(regs_.Get(index, 1)); }
  void Set(uint8_t index, uint8_t value) { regs_.Set(index, 1, value); }

  // Which bits of a register a data-port write changes (all by default).
  void SetWritable(uint8_t index, uint8_t mask) { regs_.SetWritable(index, 1, mask); }
  // The value a data-port read returns, in place of the stored one.
  void SetReadHandler(uint8_t index, std::function<uint8_t()> read) {
    knobs_[index].read = std::move(read);
  }
  // Called with the value a data-port write leaves in the register.
  void SetWriteHandler(uint8_t index, std::function<void(uint8_t)> written) {
    knobs_[index].written = std::move(written);
  }
  void SetName(uint8_t index, std::string name) { knobs_[index].name = std::move(name); }
  const std::string& Name(uint8_t index) const { return knobs_[index].name; }
  // The EC's registers whose bits are known, by index: their fields decode changes whatever a
  // board calls them.
  static const RegisterMap& Map();
  std::string SourceName() const override { return "EC window"; }
  std::vector<RegisterSlot> RegisterSlots() const override;
  void ReadRegisters(uint32_t* values) const override;

  // Knob: a window whose far side does not answer: both ports read all ones, writes are lost.
  bool responding = true;

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view PortName(uint16_t port) const override;

private:
  struct Knob {
    std::function<uint8_t()> read;
    std::function<void(uint8_t)> written;
    std::string name;
  };

  uint16_t index_port_;
  uint16_t data_port_;
  uint8_t index_ = 0;
  ConfigSpace regs_;
  std::array<Knob, 256> knobs_{};
  NameCache data_names_;
};

} // namespace sim
