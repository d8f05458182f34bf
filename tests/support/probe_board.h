// The default board for the library's tests: the probe images run on the test program's
// back-end, the real probes from their own firmware folder.
#pragma once

#include <memory>

#include "sim/board/board.h"
#include "support/backend.h"

namespace sim::testing {

inline std::unique_ptr<Board> MakeProbeBoard() {
  std::unique_ptr<Board> board = MakeDefaultBoard();
  if (TestBackend() == Backend::kReal) {
    board->core.UseRealImages(PLATFORM_PROBE_FIRMWARE_DIR);
  }
  return board;
}

} // namespace sim::testing
