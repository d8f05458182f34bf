/*
 * Latches the last byte written to the port, and turns each write into a trace note and an SMI
 * record stamped from the virtual clock.
 */
#include "sim/hw/smi_port.h"

#include <fmt/format.h>

namespace sim {

uint32_t SmiPort::PortRead(uint16_t /*port*/, unsigned /*width*/) {
  return command_;
}

void SmiPort::PortWrite(uint16_t /*port*/, unsigned /*width*/, uint32_t value) {
  // Only the low 8 bits count: 0x1A2 becomes command 0xA2.
  command_ = static_cast<uint8_t>(value);
  trace_.RecordText(TraceKind::kNote, "software SMI", fmt::format("command 0x{:02X}", command_),
                    trace_.current_path);
  // The image name comes from the newest trace event, so the note must be recorded first.
  smis_.push_back(Smi{command_, clock_.Now(), std::string(trace_.Events().back().image)});
}

std::string_view SmiPort::PortName(uint16_t /*port*/) const {
  return "APM_CNT";
}

} // namespace sim
