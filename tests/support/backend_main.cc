// main() of the module tests: GoogleTest's own flags, and --backend=host|real.
#include <iostream>
#include <string>

#include "support/backend.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so only back-end choices may
  // remain; the last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--backend=real") {
      sim::testing::SetTestBackend(sim::Backend::kReal);
    } else if (arg == "--backend=host") {
      sim::testing::SetTestBackend(sim::Backend::kHost);
    } else {
      std::cerr << "unknown argument " << arg << " (--backend=host or --backend=real)\n";
      // A mistyped option ends the program before any test runs.
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
