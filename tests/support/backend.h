// The back-end a module test runs on. Every module test program runs twice under CTest, once
// per back-end (`--backend=host`, the module sources built as host images, and `--backend=real`,
// the shipped images on the CPU emulator), so that each test body checks both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "sim/board/board.h"
#include "sim/cpu/call_outcome.h"

namespace sim::testing {

// The back-end the test program runs on: host unless its main() was told otherwise.
Backend TestBackend();
void SetTestBackend(Backend backend);

// The built-in default board, running the modules on the test's back-end.
std::unique_ptr<Board> MakeBoard();

// A call into module code that must return: a fault or a hang of a real image fails the test
// with its description.
inline const CallOutcome& Returned(const CallOutcome& outcome) {
  EXPECT_TRUE(outcome.Returned()) << outcome.Describe();
  return outcome;
}

// Calls module code through the core's call API and returns its result as the function's own
// type; the call must return.
template <class R, class... P, class... A>
R CallModule(FirmwareCore& core, R(EFIAPI* fn)(P...), A... args) {
  const CallOutcome outcome = Returned(core.Call(fn, args...));
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(outcome.value);
  } else if constexpr (!std::is_void_v<R>) {
    return static_cast<R>(outcome.value);
  }
}

} // namespace sim::testing
