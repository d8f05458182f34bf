#include "sim/hw/keyboard_controller.h"

namespace sim {

std::vector<KeyboardController::Byte> KeyboardController::Taken() const {
  std::vector<Byte> taken;
  for (const Byte& byte : written_) {
    if (byte.taken) {
      taken.push_back(byte);
    }
  }
  return taken;
}

uint8_t KeyboardController::Status() const {
  if (stuck) {
    return 0xFF;
  }
  uint8_t status = kStatusSystem;
  if (InputFull()) {
    status |= kStatusIbf;
  }
  if (last_was_command_) {
    status |= kStatusCommand;
  }
  return status;
}

// Byte ports: a wider access reaches the neighbouring ports, which this device does not decode.
uint32_t KeyboardController::PortRead(uint16_t port, unsigned /*width*/) {
  if (port == kStatusCommandPort) {
    return Status();
  }
  // No output is ever produced here: the data port reads the empty output buffer.
  return stuck ? 0xFF : 0x00;
}

void KeyboardController::PortWrite(uint16_t port, unsigned /*width*/, uint32_t value) {
  const uint64_t now = clock_.Now();
  if (!stuck && InputFull()) {
    written_.back().taken = false;
  }
  written_.push_back(Byte{port == kStatusCommandPort, static_cast<uint8_t>(value), now, !stuck});
  if (stuck) {
    return;
  }
  last_was_command_ = port == kStatusCommandPort;
  input_busy_until_ns_ = now + input_delay_ns;
}

std::string_view KeyboardController::PortName(uint16_t port) const {
  return port == kStatusCommandPort ? "KBC_STATUS/COMMAND" : "KBC_DATA";
}

} // namespace sim
