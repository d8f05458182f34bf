// The board's BOARD_SIGNAL_PROTOCOL: numbered board signals driven to a level. The interface
// lives in the arena, callable from SMM. Each call is traced as
// "BoardSignal.SetBoardSignal (66, 1)" and recorded; the service fault knob of the core applies
// under that name (a failed call changes no level).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "board/board_signal.h"
#include "sim/base/arena.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/produced_interface.h"

namespace sim {

class BoardSignalProducer : public ProducedInterface<BOARD_SIGNAL_PROTOCOL> {
public:
  static constexpr FaultKnob kService = FaultKnob::kSetBoardSignal;

  BoardSignalProducer(Arena& arena, FirmwareCore& core);

  struct Call {
    uint32_t signal;
    uint32_t level;
    EFI_STATUS status;
  };
  // Every call, in order.
  const std::vector<Call>& Calls() const { return calls_; }
  // The level a signal was last driven to, or nothing if it never was.
  std::optional<uint32_t> Level(uint32_t signal) const;
  // Every signal set so far, with its level.
  const std::map<uint32_t, uint32_t>& Levels() const { return levels_; }

private:
  static EFI_STATUS EFIAPI SetBoardSignal(UINT32 Signal, UINT32 Level);

  std::vector<Call> calls_;
  std::map<uint32_t, uint32_t> levels_;
};

} // namespace sim
