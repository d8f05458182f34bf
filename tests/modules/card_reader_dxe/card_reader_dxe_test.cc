// CardReaderDxe on the simulated board, through its real entry point: the ready protocol on
// every run, the failures that leave the hardware alone, and the vendor register sequence under
// the write lock with the root port's command register opened and put back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "board/board_settings.h"
#include "protocols/card_reader.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/module_fixture.h"

namespace {

// Checks the card reader driver by the exact configuration cycles it makes: trace events and
// expected tables are turned into the same text lines and compared as lists. A test arranges the
// board, calls Run, and only then uses ReadyInstalled or Cycles, which depend on the image and
// trace position that Run stores. The lock tests compare the writes and the final register values,
// the failure tests compare the reads, and two single tests cover the order of protocol lookups
// and a failed install.
constexpr uint32_t kRootPort = 0x8000E600; // 0:28.6
// Bit 31 enables the cycle, bits 23:16 are the bus, 15:11 the device and 10:8 the function, so bus
// 3 gives 0x30000 and 28.6 above gives 0xE000 + 0x600. The low byte is left zero for the register
// offset: kFn0 | 0xD0 is 0x800300D0.
constexpr uint32_t kFn0 = 0x80030000;      // 3:0.0
constexpr uint32_t kFn1 = 0x80030100;      // 3:0.1

// The note only documents the step in the table; Writes() leaves it out, so it takes no part in
// the comparison.
struct Cycle {
  uint32_t address; // CfgAddress
  uint32_t value;
  const char* note;
};

// Expected and recorded cycles both pass through here, so the two lists can differ only in
// direction, address, value, order or number.
std::string Text(bool write, uint64_t address, uint64_t value) {
  return fmt::format("{} {:08X} {:08X}", write ? "write" : "read", address, value);
}

class CardReaderDxeTest : public sim::testing::BoardTest {
protected:
  sim::CardReaderFunction& fn0() { return *board().card_reader_fn0; }
  sim::CardReaderFunction& fn1() { return *board().card_reader_fn1; }
  // Index 6 matches function 6 of device 28, the port addressed by kRootPort.
  sim::PchRootPort& port() { return *board().root_ports[6]; }

  EFI_STATUS Run() {
    // Taken before the dispatch, so events from building and arranging the board are not counted
    // as the driver's.
    first_ = board().trace.Size();
    image_ = &board().core.DispatchDriver("CardReaderDxe", sim::ImageKind::kDxeDriver);
    return image_->entry_status;
  }

  // Both halves matter: the protocol must be on the driver's own image handle, and its interface
  // must be null. Needs Run first, since image_ is null until then.
  bool ReadyInstalled() const {
    return board().core.Has(image_->handle, CARD_READER_READY_PROTOCOL_GUID) &&
           board().core.FindOn(image_->handle, CARD_READER_READY_PROTOCOL_GUID) == nullptr;
  }

  // The configuration cycles of the run, "write 800300D0 00000005", in order.
  std::vector<std::string> Cycles(bool writes) const {
    // Returns one direction per call, so the order of reads relative to writes is not part of what
    // callers compare.
    std::vector<std::string> out;
    for (size_t i = first_; i < board().trace.Size(); ++i) {
      const sim::TraceEvent& e = board().trace.Events()[i];
      const bool write = e.kind == sim::TraceKind::kConfigWrite;
      if ((write && writes) || (e.kind == sim::TraceKind::kConfigRead && !writes)) {
        // An access by another path is reported with its full event but still joins the list, so
        // the sequence comparison stays meaningful.
        EXPECT_EQ(e.path, sim::AccessPath::kDirect) << sim::Trace::Format(e);
        out.push_back(Text(write, e.address, e.value));
      }
    }
    return out;
  }

  const sim::LoadedImage* image_ = nullptr;
  size_t first_ = 0;
};

std::vector<std::string> Writes(const std::vector<Cycle>& cycles) {
  std::vector<std::string> out;
  for (const Cycle& c : cycles) {
    out.push_back(Text(true, c.address, c.value));
  }
  return out;
}

// Pairs the two lists by position, so values must be at least as long as addresses.
std::vector<std::string> Reads(const std::vector<uint32_t>& addresses,
                               const std::vector<uint32_t>& values) {
  std::vector<std::string> out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    out.push_back(Text(false, addresses[i], values[i]));
  }
  return out;
}

// ---- The register sequence.

class CardReaderDxeLockTest : public CardReaderDxeTest,
                              public ::testing::WithParamInterface<uint32_t> {};

// Runs once with the lock set at power-on and once with it clear; the same sequence is expected
// from both, including the releasing write.
TEST_P(CardReaderDxeLockTest, ProgramsTheVendorRegistersUnderTheWriteLock) {
  const uint32_t lock = GetParam();
  fn0().Config().Set(sim::CardReaderFunction::kLock, 4, lock);
  // The root port's command dword with a latched error in its status half.
  port().Config().Set(sim::PciHeader::kCommand, 4, 0x20100006);

  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(ReadyInstalled());
  // Clears bit 31 only. For 0x00000A0A this changes nothing, so step 1 writes the same value back
  // and step 14 writes 0x80000A0A.
  const uint32_t unlocked = lock & 0x7FFFFFFF;
  // From the power-on values of sim/hw/card_reader.h.
  EXPECT_EQ(Cycles(true), Writes({
                              {kRootPort | 0x04, 0x20100007, "I/O, memory, bus master on"},
                              {kFn0 | 0xD0, unlocked, "1: release the lock"},
                              {kFn0 | 0x40, CardReaderSubsystemIdFn0, "2"},
                              {kFn1 | 0x2C, CardReaderSubsystemIdFn1, "3"},
                              {kFn0 | 0xF4, 0x00080801, "4: bits 19:18 = 10b"},
                              {kFn0 | 0xD8, 0x40000C01, "5: bit 30"},
                              {kFn0 | 0xE8, 0x00000101, "6: bits 3:2 clear"},
                              {kFn0 | 0xF4, 0x00083401, "7: bits 13:10 = 1101b"},
                              {kFn0 | 0x90, 0x00000013, "8: bits 1:0"},
                              {kFn1 | 0x90, 0x00000113, "9: bits 1:0"},
                              {kFn0 | 0xF4, 0x00083403, "10: bit 1"},
                              {kFn0 | 0x90, 0x00000113, "11: bit 8"},
                              {kFn1 | 0x90, 0x00000013, "12: bit 8 clear"},
                              {kFn0 | 0xF0, 0x00007101, "13: bits 14:12"},
                              {kFn0 | 0xD0, unlocked | 0x80000000, "14: set the lock"},
                              {kRootPort | 0x04, 0x20100006, "whole dword back, status included"},
                          }));

  // The model drops writes made under the lock: these values are really programmed.
  EXPECT_EQ(fn0().DroppedWrites(), 0u);
  // The three writes to function 1 also fall between the release and the setting of function 0's
  // lock.
  EXPECT_EQ(fn1().DroppedWrites(), 0u);
  // The last of three writes that build on each other: 0x00080801, then 0x00083401 with bits 13:10
  // replaced, then 0x00083403 with bit 1 added.
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kConfigF4), 0x00083403u);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kConfig90), 0x00000113u);
  // Bit 8 ends up opposite in the two functions: step 11 sets it in function 0, and step 12 clears
  // it in function 1 after step 9 had written it set.
  EXPECT_EQ(fn1().Get(sim::CardReaderFunction::kConfig90), 0x00000013u);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kSubsystemId), CardReaderSubsystemIdFn0);
  EXPECT_EQ(fn1().Get(sim::CardReaderFunction::kSubsystemId), CardReaderSubsystemIdFn1);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kConfigDC), sim::CardReaderFunction::kConfigDCReset)
      << "not programmed here";
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kLock), lock | 0x80000000)
      << "locked again, other bits as they were";
  EXPECT_TRUE(fn0().WriteLocked());
  // Reads the command half only. PCI status error bits are cleared by writing ones, and the dword
  // put back carries 0x2010 there, so the upper half need not match what was set up.
  EXPECT_EQ(port().Config().Get(sim::PciHeader::kCommand, 2), 0x0006u);
}

INSTANTIATE_TEST_SUITE_P(Lock, CardReaderDxeLockTest,
                         ::testing::Values(sim::CardReaderFunction::kLockReset, 0x00000A0Au),
                         [](const auto& info) {
                           // Test name suffixes may hold only letters, digits and underscores, so
                           // the register value is mapped to a word.
                           return info.param == sim::CardReaderFunction::kLockReset
                                      ? std::string("LockedAtPowerOn")
                                      : std::string("UnlockedAtPowerOn");
                         });

// ---- Failures: the ready protocol is installed all the same, and nothing is written.

struct Failure {
  // Also serves as the test name suffix, so it must be unique among the cases and a valid
  // identifier part.
  const char* what;
  std::function<void(sim::Board&)> arrange;
  std::vector<uint32_t> reads; // the configuration cycles made, all reads
  std::vector<uint32_t> values;
  // Found by GoogleTest through argument-dependent lookup; otherwise it would print the parameter
  // as raw bytes.
  friend void PrintTo(const Failure& c, std::ostream* os) { *os << c.what; }
};

class CardReaderDxeFailureTest : public CardReaderDxeTest,
                                 public ::testing::WithParamInterface<Failure> {};

TEST_P(CardReaderDxeFailureTest, EndsUnsupportedWithTheReadyProtocolAndNoWrite) {
  const Failure& c = GetParam();
  // Must come before Run, so that register accesses made while arranging stay out of the recorded
  // range.
  c.arrange(board());
  EXPECT_EQ(Run(), EFI_UNSUPPORTED);
  EXPECT_TRUE(ReadyInstalled());
  // Covers the root port as well: its command register must not be opened on any of these paths.
  EXPECT_EQ(Cycles(true), std::vector<std::string>{});
  EXPECT_EQ(Cycles(false), Reads(c.reads, c.values));
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kLock), sim::CardReaderFunction::kLockReset);
}

// The cases follow the driver's progress: no cycle without the protocols, then the root port's ID,
// its bus numbers and the ID at 3:0.0. Each longer read list extends the shorter ones, and the
// last entry is the read that ended the run. 0xFFFFFFFF is what a read returns when no function
// answers.
INSTANTIATE_TEST_SUITE_P(
    Failures, CardReaderDxeFailureTest,
    ::testing::Values(Failure{"BoardQueryMissing",
                              [](sim::Board& b) { b.core.Uninstall(BOARD_QUERY_PROTOCOL_GUID); },
                              {},
                              {}},
                      Failure{"BoardDataMissing",
                              [](sim::Board& b) { b.core.Uninstall(BOARD_DATA_PROTOCOL_GUID); },
                              {},
                              {}},
                      Failure{"RootPortAbsent",
                              [](sim::Board& b) { b.root_ports[6]->present = false; },
                              {kRootPort},
                              {0xFFFFFFFF}},
                      Failure{"RootPortFunctionDisabled",
                              [](sim::Board& b) {
                                // ORs bit 22 into the current value so that other functions keep
                                // their state. The port then answers like an absent one.
                                b.rcba->Write32(0x3418, b.rcba->FunctionDisable() | (1u << 22));
                              },
                              {kRootPort},
                              {0xFFFFFFFF}},
                      Failure{"NoSecondaryBus",
                              [](sim::Board& b) {
                                // The secondary bus is bits 15:8 of this dword. The usual
                                // 0x00030300 gives bus 3; zero leaves no bus to look on, so no
                                // read of 3:0.0 follows.
                                b.root_ports[6]->Config().Set(sim::PciHeader::kBusNumbers, 4, 0);
                              },
                              {kRootPort, kRootPort | 0x18},
                              {0x1C1C8086, 0x00000000}},
                      Failure{"OtherDevice",
                              [](sim::Board& b) {
                                // The vendor is in the low half and the device in the high half,
                                // so this is device 0x522A of vendor 0x10EC.
                                b.card_reader_fn0->Config().Set(sim::PciHeader::kVendorDevice, 4,
                                                                0x522A10EC);
                              },
                              {kRootPort, kRootPort | 0x18, kFn0},
                              {0x1C1C8086, 0x00030300, 0x522A10EC}}),
    [](const auto& info) { return info.param.what; });

// Either missing protocol gives the same status and no cycles, so only the service events can show
// which lookup ended the run.
TEST_F(CardReaderDxeTest, BoardQueryMissingStopsBeforeLookingForBoardData) {
  board().core.Uninstall(BOARD_QUERY_PROTOCOL_GUID);
  EXPECT_EQ(Run(), EFI_UNSUPPORTED);
  for (size_t i = first_; i < board().trace.Size(); ++i) {
    const sim::TraceEvent& e = board().trace.Events()[i];
    EXPECT_FALSE(e.kind == sim::TraceKind::kService &&
                 e.Detail().starts_with("(BOARD_DATA_PROTOCOL)"))
        << sim::Trace::Format(e);
  }
}

TEST_F(CardReaderDxeTest, FailedReadyInstallDoesNotStopTheConfiguration) {
  board().core.FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  // Asks Has directly, because a false ReadyInstalled() could also mean a protocol that is present
  // with a non-null interface.
  EXPECT_FALSE(board().core.Has(image_->handle, CARD_READER_READY_PROTOCOL_GUID));
  // This register is written at step 13, just before the lock is set again, so its value shows
  // that the sequence got nearly to its end.
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kConfigF0), 0x00007101u);
}

} // namespace
