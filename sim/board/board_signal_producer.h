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

namespace sim {

class BoardSignalProducer {
public:
  static constexpr FaultKnob kService = FaultKnob::kSetBoardSignal;

  BoardSignalProducer(Arena& arena, FirmwareCore& core);
  BoardSignalProducer(const BoardSignalProducer&) = delete;
  BoardSignalProducer& operator=(const BoardSignalProducer&) = delete;

  BOARD_SIGNAL_PROTOCOL* Interface() const { return interface_; }
  // Produces the interface in SMRAM from now on, as an SMM driver would.
  void MoveToSmram() {
    interface_ =
        static_cast<BOARD_SIGNAL_PROTOCOL*>(core_.MoveToSmram(interface_, sizeof(*interface_)));
  }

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

  FirmwareCore& core_;
  BOARD_SIGNAL_PROTOCOL* interface_ = nullptr;
  std::vector<Call> calls_;
  std::map<uint32_t, uint32_t> levels_;

  // The producer of the board that runs now (the interface carries no instance pointer).
};

} // namespace sim
