/*
 * Serves tag questions from firmware code through a plain function pointer. The constructor
 * exports the static handler into the interface. That handler has no object argument, so it finds
 * its producer through CurrentBoard(), then tries the fault knob before the answer table.
 */
#include "sim/board/board_query_producer.h"

#include <fmt/format.h>

#include "sim/base/names.h"
#include "sim/board/board.h"

namespace sim {

BoardQueryProducer::BoardQueryProducer(Arena& arena, FirmwareCore& core)
    : ProducedInterface(arena, core) {
  core.Export<QueryBoardValue>(&interface_->QueryBoardValue, "BOARD_QUERY.QueryBoardValue");
}

std::optional<BoardQueryProducer::Answer> BoardQueryProducer::AnswerFor(uint16_t tag) const {
  return Lookup(answers_, tag);
}

UINT64 EFIAPI BoardQueryProducer::QueryBoardValue(UINT16 Tag, UINT64* Output, UINT64* Output2) {
  BoardQueryProducer& self = *CurrentBoard().board_query;
  // Recorded before the fault check, so a faulted or unanswered call shows in Calls() too.
  self.calls_.push_back(Tag);
  const std::string args = fmt::format("(0x{:04X})", Tag);
  if (const std::optional<EFI_STATUS> fault = self.core_.Faulted(kService, args)) {
    return *fault;
  }
  const std::optional<Answer> answer = self.AnswerFor(Tag);
  if (!answer) {
    self.core_.TraceService(kService, args + " = " + StatusName(EFI_NOT_FOUND));
    return EFI_NOT_FOUND;
  }
  if (Output != nullptr) {
    *Output = answer->output;
  }
  // The second output carries nothing this board's modules use; it is left as it is.
  (void)Output2;
  // The trace gives the output even when the caller passed null and nothing was stored.
  self.core_.TraceService(
      kService, fmt::format("{} = 0x{:X}, output 0x{:X}", args, answer->result, answer->output));
  return answer->result;
}

} // namespace sim
