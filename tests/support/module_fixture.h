// The fixtures the module tests share: a board on the test program's back-end, an SMM driver
// started as the DXE dispatcher starts it, the entry faults both SMM drivers are tried with, and
// the "Setup" variable as a test writes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "board/setup_variable.h"
#include "sim/board/board.h"
#include "support/backend.h"

namespace sim::testing {

// The seed of one round of a property test: the next from `rounds`, or PROPERTY_SEED=<n> from the
// environment to replay the round a failure printed.
inline uint32_t RoundSeed(std::mt19937& rounds) {
  const char* fixed = std::getenv("PROPERTY_SEED");
  return fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 0)) : rounds();
}

// A test on the built-in default board.
class BoardTest : public ::testing::Test {
protected:
  void SetUp() override { Rebuild(); }

  // A fresh board, for a table of cases that each need their own. The old board goes first:
  // its arena sits where the new one's must.
  void Rebuild() {
    board_.reset();
    board_ = MakeBoard();
  }

  Board& board() const { return *board_; }

  std::unique_ptr<Board> board_;
};

// "Setup" as a board's setup menu would leave it: `data`, with the usual attributes.
inline void PutSetup(Board& board, std::vector<uint8_t> data) {
  board.core.Variables().Put(u"Setup", SETUP_VARIABLE_GUID,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS,
                             std::move(data));
}

// A Framework SMM driver: Boot() loads it as the DXE dispatcher does — its boot-time run loads
// the SMRAM copy through the SMM base protocol — and returns the SMRAM copy's entry status, or
// the boot copy's when no SMRAM copy ran.
class SmmDriverTest : public BoardTest {
protected:
  explicit SmmDriverTest(std::string module) : module_(std::move(module)) {}

  EFI_STATUS Boot() {
    boot_first_ = board().trace.Size();
    const LoadedImage& boot = board().core.DispatchDriver(module_, ImageKind::kSmmDriver);
    boot_status_ = boot.entry_status;
    const LoadedImage* smram = board().core.FindImage(module_, true);
    return smram ? smram->entry_status : boot.entry_status;
  }

  // Port, configuration and memory accesses from trace event `first` on, made while `image` ran
  // when it is given.
  size_t HardwareEvents(size_t first, const std::string& image = {}) const {
    size_t n = 0;
    const auto& events = board_->trace.Events();
    for (size_t i = first; i < events.size(); ++i) {
      n += (image.empty() || events[i].image == image) && events[i].kind != TraceKind::kService &&
           events[i].kind != TraceKind::kNote;
    }
    return n;
  }

  std::string module_;
  EFI_STATUS boot_status_ = EFI_SUCCESS;
  size_t boot_first_ = 0;
};

// A fault an SMM driver's entry meets, and how both runs must end.
struct EntryFault {
  const char* what;
  std::function<void(Board&)> arrange;
  EFI_STATUS boot_status;  // the boot-time run's result
  EFI_STATUS smram_status; // the SMRAM run's result, when there is one
  bool installed;          // the driver's protocol
  bool hardware_touched;   // any access from the SMRAM run
  friend void PrintTo(const EntryFault& c, std::ostream* os) { *os << c.what; }
};

// The faults of the SMM start-up every SMM driver goes through.
namespace entry_faults {
inline void SmmBaseMissing(Board& b) {
  b.core.Uninstall(EFI_SMM_BASE_PROTOCOL_GUID);
}
inline void RegisterFails(Board& b) {
  b.core.FailService("Register", EFI_OUT_OF_RESOURCES);
}
// No SMM primitive runs without the SMM system table.
inline void NoSmst(Board& b) {
  b.core.FailService("GetSmstLocation", EFI_DEVICE_ERROR);
}
inline void InstallFails(Board& b) {
  b.core.FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
}
} // namespace entry_faults

} // namespace sim::testing
