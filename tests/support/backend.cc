/*
 * Holds one process-wide back-end choice that MakeBoard reads once per board, so SetTestBackend
 * affects only boards built after it, not existing ones.
 */
#include "support/backend.h"

#include "sim/board/board_file.h"

namespace sim::testing {
namespace {

Backend g_backend = Backend::kHost;

} // namespace

Backend TestBackend() {
  return g_backend;
}

void SetTestBackend(Backend backend) {
  g_backend = backend;
}

std::unique_ptr<Board> MakeBoard() {
  std::unique_ptr<Board> board = MakeDefaultBoard();
  if (g_backend == Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return board;
}

} // namespace sim::testing
