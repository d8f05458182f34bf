#include "hw/smi_port.h"

#include <fmt/format.h>

namespace sim {

uint32_t SmiPort::PortRead(uint16_t /*port*/, unsigned /*width*/) {
  return command_;
}

void SmiPort::PortWrite(uint16_t /*port*/, unsigned /*width*/, uint32_t value) {
  command_ = static_cast<uint8_t>(value);
  TraceEvent note{.kind = TraceKind::kNote,
                  .path = trace_.current_path,
                  .name = "software SMI",
                  .detail = fmt::format("command 0x{:02X}", command_)};
  trace_.Record(std::move(note));
  smis_.push_back(Smi{command_, clock_.Now(), trace_.Events().back().image});
}

std::string SmiPort::PortName(uint16_t /*port*/) const {
  return "APM_CNT";
}

} // namespace sim
