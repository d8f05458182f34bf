// main() of the module tests: GoogleTest's own flags, and --backend=host|real.
#include <cstring>
#include <iostream>
#include <string>

#include "board/board_file.h"
#include "support/backend.h"

namespace sim::testing {
Backend g_backend = Backend::kHost;

Backend TestBackend() {
  return g_backend;
}

std::unique_ptr<Board> MakeBoard() {
  std::unique_ptr<Board> board = MakeDefaultBoard();
  if (g_backend == Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return board;
}

} // namespace sim::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--backend=real") {
      sim::testing::g_backend = sim::Backend::kReal;
    } else if (arg == "--backend=host") {
      sim::testing::g_backend = sim::Backend::kHost;
    } else {
      std::cerr << "unknown argument " << arg << " (--backend=host or --backend=real)\n";
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
