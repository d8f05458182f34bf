// The keyboard controller's host interface (i8042 style): port 0x64 reads the status register
// and takes command bytes, port 0x60 takes data bytes. A byte written to either port lands in
// the input buffer and status bit 1 (IBF) stays set until the controller has taken it, which
// takes `input_delay_ns` of virtual time. The input buffer holds one byte: a byte written while
// IBF is still set overwrites the one waiting, which is lost. Every byte written is recorded, in
// order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/hw/port_bus.h"

namespace sim {

class KeyboardController : public PortDevice {
public:
  static constexpr uint16_t kDataPort = 0x60;
  static constexpr uint16_t kStatusCommandPort = 0x64;

  static constexpr uint8_t kStatusObf = 0x01;     // output buffer full
  static constexpr uint8_t kStatusIbf = 0x02;     // input buffer full
  static constexpr uint8_t kStatusSystem = 0x04;  // self-test passed
  static constexpr uint8_t kStatusCommand = 0x08; // the last byte written went to port 0x64

  explicit KeyboardController(const VirtualClock& clock) : clock_(clock) {}

  // Knob: virtual time the controller takes to empty its input buffer after a write.
  uint64_t input_delay_ns = 50'000;
  // Knob: a controller that never answers: the status reads 0xFF (IBF always set), the data
  // port reads 0xFF and every byte written is lost.
  bool stuck = false;

  struct Byte {
    bool command; // written to port 0x64; otherwise to port 0x60
    uint8_t value;
    uint64_t time_ns;
    bool taken; // false when a later byte overwrote it or the controller was stuck
  };
  // Every byte written, in order.
  const std::vector<Byte>& Written() const { return written_; }
  // The bytes the controller took, in order (the commands and data it acted on).
  std::vector<Byte> Taken() const;

  uint8_t Status() const;

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view PortName(uint16_t port) const override;

private:
  bool InputFull() const { return clock_.Now() < input_busy_until_ns_; }

  const VirtualClock& clock_;
  uint64_t input_busy_until_ns_ = 0;
  bool last_was_command_ = false;
  std::vector<Byte> written_;
};

} // namespace sim
