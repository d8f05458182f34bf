// The board's BOARD_QUERY_PROTOCOL: answers questions by 16-bit tag. The board description sets
// an answer per tag — the 64-bit result and the value stored at the first output — and a tag
// with no answer gets EFI_NOT_FOUND (a negative result). Each call is traced as
// "BoardQuery.QueryBoardValue (0x424D)" and recorded; the service fault knob of the core applies
// under that name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "board/board_query.h"
#include "sim/base/arena.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/produced_interface.h"

namespace sim {

class BoardQueryProducer : public ProducedInterface<BOARD_QUERY_PROTOCOL> {
public:
  static constexpr FaultKnob kService = FaultKnob::kQueryBoardValue;

  struct Answer {
    uint64_t result = 0; // the function's 64-bit result; an error status when negative
    uint64_t output = 0; // stored at the first output pointer when it is not null
  };

  BoardQueryProducer(Arena& arena, FirmwareCore& core);

  void SetAnswer(uint16_t tag, Answer answer) { answers_[tag] = answer; }
  void RemoveAnswer(uint16_t tag) { answers_.erase(tag); }
  std::optional<Answer> AnswerFor(uint16_t tag) const;

  // Every call, in order, by tag.
  const std::vector<uint16_t>& Calls() const { return calls_; }

private:
  static UINT64 EFIAPI QueryBoardValue(UINT16 Tag, UINT64* Output, UINT64* Output2);

  std::map<uint16_t, Answer> answers_;
  std::vector<uint16_t> calls_;
};

} // namespace sim
