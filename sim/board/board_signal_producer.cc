/*
 * Records the level that firmware drives each numbered signal to. The static handler reaches its
 * producer through CurrentBoard(). A call ends either at the fault knob or with the level stored,
 * so Calls() holds both kinds and Levels() shows successful calls alone.
 */
#include "sim/board/board_signal_producer.h"

#include <fmt/format.h>

#include "sim/board/board.h"

namespace sim {

BoardSignalProducer::BoardSignalProducer(Arena& arena, FirmwareCore& core)
    : ProducedInterface(arena, core) {
  core.Export<SetBoardSignal>(&interface_->SetBoardSignal, "BOARD_SIGNAL.SetBoardSignal");
}

std::optional<uint32_t> BoardSignalProducer::Level(uint32_t signal) const {
  return Lookup(levels_, signal);
}

EFI_STATUS EFIAPI BoardSignalProducer::SetBoardSignal(UINT32 Signal, UINT32 Level) {
  BoardSignalProducer& self = *CurrentBoard().board_signal;
  const std::string args = fmt::format("(0x{:X}, {})", Signal, Level);
  if (const std::optional<EFI_STATUS> fault = self.core_.Faulted(kService, args)) {
    self.calls_.push_back({Signal, Level, *fault});
    return *fault;
  }
  self.core_.TraceService(kService, args);
  self.calls_.push_back({Signal, Level, EFI_SUCCESS});
  // A repeated call overwrites the level; the earlier one can then be found in calls_ alone.
  self.levels_[Signal] = Level;
  return EFI_SUCCESS;
}

} // namespace sim
