// BatteryIdDxe on the simulated board, through its real entry point and QueryBatteryMatch: the
// entry, the board gate, the scan window from the PM timer, which battery matches in which cycle,
// the match rules on both EC generations, the scan running once, and the EC traffic itself -
// the mailbox, both identification forms, and an EC that stops answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocols/battery_id.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/module_fixture.h"
#include "support/trace_view.h"

namespace {

constexpr uint16_t kEcData = 0x62;
constexpr uint16_t kEcStatusCommand = 0x66;
constexpr uint16_t kWindowIndex = 0xFD70;
constexpr uint16_t kWindowData = 0xFD74;
constexpr uint16_t kPmTimer = 0x1808;

constexpr size_t kBatteryScanDone = 0x147;
constexpr size_t kBatteryMatchFlags = 0x148;

constexpr uint64_t kCycleUs = 10'000;
constexpr uint64_t kPortWaitStallUs = 2'500'020;  // 83,334 steps of 30 us
constexpr uint64_t kObfWaitStallUs = 2'556'450;   // 39 passes of 2,185 steps
constexpr uint64_t kMailboxPollStallUs = 300'000; // 100 x (2 ms + 1 ms)

bool IsEcPort(uint64_t port) {
  return port == kEcData || port == kEcStatusCommand;
}

bool IsPort(const sim::TraceEvent& e) {
  return e.kind == sim::TraceKind::kPortRead || e.kind == sim::TraceKind::kPortWrite;
}

std::optional<uint64_t> StallOf(const sim::TraceEvent& e) {
  if (e.kind != sim::TraceKind::kService || e.name != "Stall") {
    return std::nullopt;
  }
  return std::stoull(e.Detail().substr(1));
}

// The board's view of the battery traffic from `first` on, decoded in hardware order:
//   "W E0=10"     an EC RAM write: command 0x81, address, value
//   "R E1=03"     an EC RAM read: command 0x80, address, the byte the EC answered
//   "C1=01"       a window register read
//   "PM1_TMR"     the PM timer read
//   "Stall 2000"  a stall other than the 30 us step of a port wait
// Status polls and their 30 us stalls are left out; a handshake the EC never finished leaves
// no transaction.
std::vector<std::string> BatteryOps(const sim::Trace& trace, size_t first = 0) {
  std::vector<std::string> ops;
  enum { kIdle, kAddress, kValue, kAnswer } phase = kIdle;
  uint8_t command = 0;
  uint64_t address = 0;
  uint64_t index = 0;
  const auto& events = trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    const sim::TraceEvent& e = events[i];
    if (const std::optional<uint64_t> us = StallOf(e)) {
      if (*us != 30) {
        ops.push_back(fmt::format("Stall {}", *us));
      }
      continue;
    }
    const bool write = e.kind == sim::TraceKind::kPortWrite;
    if (!IsPort(e)) {
      continue;
    }
    if (e.address == kPmTimer) {
      ops.push_back("PM1_TMR");
    } else if (e.address == kWindowIndex && write) {
      index = e.value;
    } else if (e.address == kWindowData && !write) {
      ops.push_back(fmt::format("{:02X}={:02X}", index, e.value));
    } else if (e.address == kEcStatusCommand && write) {
      command = static_cast<uint8_t>(e.value);
      phase = kAddress;
    } else if (e.address == kEcData && write && phase == kAddress) {
      address = e.value;
      phase = command == 0x81 ? kValue : kAnswer;
    } else if (e.address == kEcData && write && phase == kValue) {
      ops.push_back(fmt::format("W {:02X}={:02X}", address, e.value));
      phase = kIdle;
    } else if (e.address == kEcData && !write && phase == kAnswer) {
      ops.push_back(fmt::format("R {:02X}={:02X}", address, e.value));
      phase = kIdle;
    }
  }
  return ops;
}

// The ops split into scan cycles, each starting at its 10 ms stall; what comes before the first
// cycle is left out.
std::vector<std::vector<std::string>> Cycles(const std::vector<std::string>& ops) {
  std::vector<std::vector<std::string>> cycles;
  for (const std::string& op : ops) {
    if (op == "Stall 10000") {
      cycles.emplace_back();
    }
    if (!cycles.empty()) {
      cycles.back().push_back(op);
    }
  }
  return cycles;
}

// The identification text a cycle read for a battery: the characters the EC answered from 0xE1
// on after request 3 or 4.
std::string IdentificationRead(const std::vector<std::string>& cycle, unsigned battery) {
  const std::string request = fmt::format("W E0=0{}", 2 + battery);
  std::string text;
  bool reading = false;
  for (const std::string& op : cycle) {
    if (op == request) {
      reading = true;
    } else if (reading && op.starts_with("R E") && !op.starts_with("R E0=")) {
      text += static_cast<char>(std::stoul(op.substr(5), nullptr, 16));
    } else if (reading && op.starts_with("W ")) {
      break;
    }
  }
  return text;
}

size_t Count(const std::vector<std::string>& ops, const std::string& op) {
  return std::count(ops.begin(), ops.end(), op);
}

size_t CountStalls(const sim::Trace& trace, uint64_t us, size_t first = 0) {
  size_t n = 0;
  for (size_t i = first; i < trace.Size(); ++i) {
    n += StallOf(trace.Events()[i]) == us;
  }
  return n;
}

class BatteryIdDxeTest : public sim::testing::BoardTest {
protected:
  sim::EmbeddedController& ec() { return *board().ec; }
  sim::EmbeddedController::Battery& battery(unsigned n) { return ec().batteries[n - 1]; }

  EFI_STATUS Load() {
    const sim::LoadedImage& image =
        board().core.DispatchDriver("BatteryIdDxe", sim::ImageKind::kDxeDriver);
    handle_ = image.handle;
    return image.entry_status;
  }

  BATTERY_ID_PROTOCOL* Protocol() {
    return static_cast<BATTERY_ID_PROTOCOL*>(board().core.Find(BATTERY_ID_PROTOCOL_GUID));
  }

  // Loads the driver, then makes one query; the trace from the query on is the scan's.
  uint8_t LoadAndQuery(uint64_t type) {
    EXPECT_EQ(Load(), EFI_SUCCESS);
    first_ = board().trace.Size();
    start_ns_ = board().clock.Now();
    return Query(type);
  }
  uint8_t Query(uint64_t type) {
    return static_cast<uint8_t>(
        sim::testing::Returned(board().core.Call(Protocol()->QueryBatteryMatch, type)).value);
  }

  uint8_t& ScanDone() { return board().BoardDataArea(2)[kBatteryScanDone]; }
  uint8_t& MatchFlags() { return board().BoardDataArea(2)[kBatteryMatchFlags]; }

  // The PM timer as a 32-bit counter that has run 7,982 ms since it passed 0: the window has
  // room for one scan cycle.
  void OneCycleWindow() {
    board().hw.pm_timer.SetExtended(true);
    board().hw.pm_timer.SetStartCount(0x01B40000);
  }

  std::vector<std::string> Ops() { return BatteryOps(board().trace, first_); }

  size_t PortAccesses(size_t first, const std::function<bool(uint64_t)>& which) {
    size_t n = 0;
    for (size_t i = first; i < board().trace.Size(); ++i) {
      const sim::TraceEvent& e = board().trace.Events()[i];
      n += IsPort(e) && which(e.address);
    }
    return n;
  }

  EFI_HANDLE handle_ = nullptr;
  size_t first_ = 0;
  uint64_t start_ns_ = 0;
};

// ---- Entry.

struct EntryCase {
  const char* what;
  std::function<void(sim::Board&)> arrange;
  EFI_STATUS status;
};

class BatteryEntryTest : public BatteryIdDxeTest,
                         public ::testing::WithParamInterface<EntryCase> {};

TEST_P(BatteryEntryTest, InstallsTheProtocolOnlyWithBothBoardProtocols) {
  const EntryCase& c = GetParam();
  c.arrange(board());
  const EFI_STATUS status = Load();
  EXPECT_EQ(status, c.status) << sim::StatusName(status);
  const bool installed = c.status == EFI_SUCCESS;
  EXPECT_EQ(board().core.FindOn(handle_, BATTERY_ID_PROTOCOL_GUID) != nullptr, installed);
  // The scan waits for the first query: the entry touches no hardware.
  EXPECT_EQ(PortAccesses(0, [](uint64_t) { return true; }), 0u);
  EXPECT_EQ(ScanDone(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Entry, BatteryEntryTest,
    ::testing::Values(
        EntryCase{"Installs", [](sim::Board&) {}, EFI_SUCCESS},
        EntryCase{"BoardQueryMissing",
                  [](sim::Board& b) { b.core.Uninstall(BOARD_QUERY_PROTOCOL_GUID); },
                  EFI_NOT_FOUND},
        EntryCase{"BoardDataMissing",
                  [](sim::Board& b) { b.core.Uninstall(BOARD_DATA_PROTOCOL_GUID); }, EFI_NOT_FOUND},
        EntryCase{"LocateStatusPassedOn",
                  [](sim::Board& b) { b.core.FailService("LocateProtocol", EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR},
        EntryCase{"InstallStatusPassedOn",
                  [](sim::Board& b) {
                    b.core.FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
                  },
                  EFI_OUT_OF_RESOURCES}),
    [](const auto& info) { return info.param.what; });

// ---- The default board: one cycle, every EC transaction in hardware order.

TEST_F(BatteryIdDxeTest, DefaultBoardMatchesBattery1InTheFirstCycle) {
  EXPECT_EQ(LoadAndQuery(1), 1);
  // The EC answers each byte at the first poll and each request before the first mailbox poll.
  const std::vector<std::string> revision = {"W E1=00", "W E0=10", "Stall 2000", "R E0=00",
                                             "R E1=03"};
  std::vector<std::string> expected = {"PM1_TMR", "Stall 10000"};
  // Battery 1: the revision, presence, then its identification: the revision again and request 3,
  // whose block is read in the raw form, eleven bytes.
  expected.insert(expected.end(), revision.begin(), revision.end());
  expected.push_back("C1=01");
  expected.insert(expected.end(), revision.begin(), revision.end());
  for (const char* op :
       {"W E1=00", "W E0=03", "Stall 2000", "R E0=00", "R E1=43", "R E2=50", "R E3=39", "R E4=39",
        "R E5=39", "R E6=39", "R E7=39", "R E8=39", "R E9=2D", "R EA=30", "R EB=31"}) {
    expected.push_back(op);
  }
  // Battery 2 is tested in the same cycle: the revision, and its presence bit is clear.
  expected.insert(expected.end(), revision.begin(), revision.end());
  expected.push_back("C1=01");
  EXPECT_EQ(Ops(), expected);

  EXPECT_EQ(CountStalls(board().trace, 30, first_), 0u);
  EXPECT_EQ(ec().ServedRequests(), (std::vector<uint8_t>{0x10, 0x10, 0x03, 0x10}));
  EXPECT_EQ(ScanDone(), 1);
  EXPECT_EQ(MatchFlags(), 1);
}

// ---- The mailbox: how many polls a request takes.

TEST_F(BatteryIdDxeTest, MailboxPollsEvery3MsUntilTheEcClearsTheRequest) {
  // The first poll reads 0xE0 about 2,005 us after the EC took the request code.
  const struct {
    uint64_t mailbox_us;
    std::vector<std::string> revision_query;
  } cases[] = {
      {1'999, {"W E1=00", "W E0=10", "Stall 2000", "R E0=00", "R E1=03"}},
      {2'100,
       {"W E1=00", "W E0=10", "Stall 2000", "R E0=10", "Stall 1000", "Stall 2000", "R E0=00",
        "R E1=03"}},
      {6'000,
       {"W E1=00", "W E0=10", "Stall 2000", "R E0=10", "Stall 1000", "Stall 2000", "R E0=10",
        "Stall 1000", "Stall 2000", "R E0=00", "R E1=03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox_us);
    Rebuild();
    OneCycleWindow();
    ec().mailbox_us = c.mailbox_us;
    LoadAndQuery(1);
    const std::vector<std::string> ops = Ops();
    ASSERT_GE(ops.size(), 2 + c.revision_query.size());
    EXPECT_EQ(std::vector<std::string>(ops.begin() + 2, ops.begin() + 2 + c.revision_query.size()),
              c.revision_query);
  }
}

// ---- Both identification forms from the same EC RAM bytes.

// The test of a present battery asks for the revision, and the identification read asks again:
// the second answer chooses the form. An EC answering 3 then 0 (a failed query) or 2 has the
// block read as BCD digits.
TEST_F(BatteryIdDxeTest, TheSecondRevisionAnswerChoosesTheFormOfTheSameBytes) {
  const std::vector<uint8_t> bcd = {0x99, 0x99, 0x99, 0x01};
  const std::vector<uint8_t> text = {'C', 'P', '9', '9', '9', '9', '9', '9', '-', '0', '1'};
  const std::vector<std::string> raw_reads = {"E1", "E2", "E3", "E4", "E5", "E6",
                                              "E7", "E8", "E9", "EA", "EB"};
  const std::vector<std::string> digit_reads = {"E1", "E2", "E3", "E4"};
  const struct {
    const char* what;
    std::vector<uint8_t> revisions;
    std::vector<uint8_t> block;
    std::vector<std::string> reads; // EC RAM read for the text, in order
    uint8_t match;
  } cases[] = {
      // "CP", 999999 from 0xE1-0xE3, "-", 01 from 0xE4.
      {"BCD read as digits after a failed query", {3, 0}, bcd, digit_reads, 1},
      {"BCD read as digits at revision 2", {3, 2}, bcd, digit_reads, 1},
      {"BCD read raw at revision 3", {3, 3}, bcd, raw_reads, 0},
      {"text read raw at revision 4", {4, 4}, text, raw_reads, 1},
      {"text read as digits: CP435039-39", {3, 0}, text, digit_reads, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    OneCycleWindow();
    ec().revision_answers = c.revisions;
    battery(1).block = c.block;
    EXPECT_EQ(LoadAndQuery(1), c.match);
    // The block's reads: from request 3 to the next write (battery 2's revision query).
    const std::vector<std::string> cycle = Cycles(Ops()).at(0);
    std::vector<std::string> reads;
    auto op = std::find(cycle.begin(), cycle.end(), "W E0=03");
    ASSERT_NE(op, cycle.end());
    for (++op; op != cycle.end() && !op->starts_with("W "); ++op) {
      if (op->starts_with("R ") && !op->starts_with("R E0=")) {
        reads.push_back(op->substr(2, 2));
      }
    }
    EXPECT_EQ(reads, c.reads);
  }
}

// ---- The match rules: presence bit, nine characters, marker.

struct MatchCase {
  const char* what;
  unsigned battery; // the battery set up; the other is absent
  uint8_t revision;
  bool present;
  std::optional<std::vector<uint8_t>> block; // identification block the EC answers
  uint8_t marker;
  uint8_t match; // QueryBatteryMatch(battery) and (0)
};

class BatteryMatchRuleTest : public BatteryIdDxeTest,
                             public ::testing::WithParamInterface<MatchCase> {};

std::vector<uint8_t> Text(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST_P(BatteryMatchRuleTest, OneCycle) {
  const MatchCase& c = GetParam();
  OneCycleWindow();
  ec().revision = c.revision;
  ec().batteries = {};
  battery(c.battery) = {.present = c.present, .block = c.block, .marker = c.marker};
  // Bits 7:2 of the presence register carry other things; only the battery's own bit counts.
  board().window->Set(0xC1, 0xFC);
  EXPECT_EQ(LoadAndQuery(c.battery), c.match);
  EXPECT_EQ(Query(0), c.match);
  EXPECT_EQ(Query(3 - c.battery), 0);
  EXPECT_EQ(MatchFlags(), c.match);
  const std::vector<std::string> cycle = Cycles(Ops()).at(0);
  const uint8_t request = static_cast<uint8_t>(2 + c.battery);
  const bool identified =
      std::count(ec().ServedRequests().begin(), ec().ServedRequests().end(), request) != 0;
  // The identification is asked for only on revision 3 and above, and only when present.
  EXPECT_EQ(identified, c.present && c.revision >= 3);
  // The marker is read only on the older path, and only when present.
  const std::string marker = fmt::format("{:02X}=", c.battery == 1 ? 0xD5 : 0xD6);
  const bool marker_read = std::any_of(
      cycle.begin(), cycle.end(), [&](const std::string& op) { return op.starts_with(marker); });
  EXPECT_EQ(marker_read, c.present && c.revision < 3);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BatteryMatchRuleTest,
    ::testing::Values(
        MatchCase{"Reference", 1, 3, true, Text("CP999999-01"), 0, 1},
        MatchCase{"Battery2Reference", 2, 3, true, Text("CP999999-01"), 0, 2},
        MatchCase{"AnythingAfterNine", 1, 3, true, Text("CP999999-ZZ"), 0, 1},
        MatchCase{"ZerosAfterNine", 2, 4, true, Text(std::string("CP999999-\0\0", 11)), 0, 2},
        MatchCase{"ZeroAmongNine", 1, 3, true,
                  Text(std::string("CP99\0"
                                   "9999-01",
                                   11)),
                  0, 0},
        MatchCase{"OtherDigit", 1, 3, true, Text("CP999998-01"), 0, 0},
        MatchCase{"AbsentWithReferenceText", 1, 3, false, Text("CP999999-01"), 0xF0, 0},
        MatchCase{"MarkerIgnoredFromRevision3", 1, 3, true, Text("CP123456-01"), 0xF0, 0},
        MatchCase{"MarkerOnRevision2", 1, 2, true, std::nullopt, 0xF0, 1},
        MatchCase{"Battery2MarkerOnRevision1", 2, 1, true, std::nullopt, 0xF0, 2},
        MatchCase{"OtherMarker", 1, 2, true, std::nullopt, 0xF1, 0},
        MatchCase{"AbsentWithMarker", 2, 2, false, std::nullopt, 0xF0, 0},
        // An EC that answers the revision with 0 has failed the query: the marker decides.
        MatchCase{"RevisionZeroTakesTheMarker", 1, 0, true, Text("CP999999-01"), 0xF0, 1},
        MatchCase{"RevisionZeroOtherMarker", 1, 0, true, Text("CP999999-01"), 0x00, 0}),
    [](const auto& info) { return info.param.what; });

// ---- Which battery matches in which cycle.

struct CycleCase {
  const char* what;
  std::string id1, id2;   // empty: absent
  uint64_t known1_us = 0; // the EC learns the battery at this virtual time
  uint64_t known2_us = 0;
  uint8_t flags;
  bool first_cycle; // otherwise a later cycle, with the earlier ones matching nothing
};

class BatteryCycleTest : public BatteryIdDxeTest,
                         public ::testing::WithParamInterface<CycleCase> {};

TEST_P(BatteryCycleTest, TheScanStopsAfterTheCycleThatMatched) {
  const CycleCase& c = GetParam();
  battery(1) = {.present = !c.id1.empty(), .identification = c.id1, .known_from_us = c.known1_us};
  battery(2) = {.present = !c.id2.empty(), .identification = c.id2, .known_from_us = c.known2_us};
  EXPECT_EQ(LoadAndQuery(3), 0) << "type 3 runs the scan and answers 0";
  EXPECT_EQ(ScanDone(), 1);
  EXPECT_EQ(MatchFlags(), c.flags);
  EXPECT_EQ(Query(0), c.flags);
  EXPECT_EQ(Query(1), c.flags & 1);
  EXPECT_EQ(Query(2), c.flags & 2);

  const auto cycles = Cycles(Ops());
  ASSERT_FALSE(cycles.empty());
  if (c.first_cycle) {
    EXPECT_EQ(cycles.size(), 1u);
  } else {
    EXPECT_GT(cycles.size(), 1u);
  }
  // Both batteries are tested in every cycle, battery 1 first; the last cycle is the first one
  // in which a present battery read as the reference.
  for (size_t i = 0; i < cycles.size(); ++i) {
    SCOPED_TRACE(fmt::format("cycle {}", i + 1));
    const bool last = i + 1 == cycles.size();
    uint8_t seen = 0;
    for (unsigned b = 1; b <= 2; ++b) {
      seen |= IdentificationRead(cycles[i], b).starts_with("CP999999-") ? b : 0;
    }
    EXPECT_EQ(seen, last ? c.flags : 0);
    EXPECT_EQ(Count(cycles[i], "W E0=10"), 2u + (!c.id1.empty()) + (!c.id2.empty()))
        << "a revision query per battery, another per identification";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, BatteryCycleTest,
    ::testing::Values(
        CycleCase{"Battery1First", "CP999999-01", "", 0, 0, 1, true},
        CycleCase{"Battery2First", "", "CP999999-77", 0, 0, 2, true},
        CycleCase{"BothInOneCycle", "CP999999-01", "CP999999-02", 0, 0, 3, true},
        CycleCase{"Battery1Later", "CP999999-01", "", 45'000, 0, 1, false},
        CycleCase{"Battery2LaterBattery1Never", "CP123456-01", "CP999999-02", 0, 45'000, 2, false},
        CycleCase{"BothLaterInOneCycle", "CP999999-01", "CP999999-02", 30'000, 30'000, 3, false}),
    [](const auto& info) { return info.param.what; });

// ---- The scan window from the PM timer.

TEST_F(BatteryIdDxeTest, CyclesComeFromThePmTimer) {
  const struct {
    const char* what;
    uint32_t start;
    bool extended;
    size_t cycles;
  } cases[] = {
      {"power-on: 8 s", 0, false, 800},
      {"127 x 65536 ticks: 2,325 ms gone", 0x7F0000, false, 567},
      {"the last 24-bit step: 4,668 ms gone", 0xFF0000, false, 333},
      // A 32-bit counter: the same arithmetic while the window lasts, none once it has passed.
      {"32-bit, 4,686 ms gone", 0x01000000, true, 331},
      {"32-bit, 7,982 ms gone", 0x01B40000, true, 1},
      {"32-bit, 8,000 ms gone", 0x01B50000, true, 0},
      {"32-bit, far past the window", 0xFFFF0000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    board().hw.pm_timer.SetExtended(c.extended);
    board().hw.pm_timer.SetStartCount(c.start);
    battery(1).present = false;
    EXPECT_EQ(LoadAndQuery(0), 0);
    EXPECT_EQ(ScanDone(), 1);
    EXPECT_EQ(CountStalls(board().trace, kCycleUs, first_), c.cycles);
    // One 32-bit read of the timer register.
    const auto ports = sim::testing::PortAccesses(board().trace, first_);
    EXPECT_EQ(std::count_if(ports.begin(), ports.end(),
                            [](const std::string& p) { return p.starts_with("in 1808/32 "); }),
              1);
    if (c.cycles == 0) {
      EXPECT_EQ(PortAccesses(first_, IsEcPort), 0u);
    }
  }
}

// ---- The board gate.

TEST_F(BatteryIdDxeTest, OnlyAZeroGateAnswerWithholdsTheAnswer) {
  const struct {
    const char* what;
    std::optional<uint64_t> gate; // nothing: the board has no answer (EFI_NOT_FOUND)
    bool open;
  } cases[] = {
      {"zero", 0, false},
      {"one", 1, true},
      {"any non-zero", 0x5555'0000'0000'0000, true},
      {"an error status", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    OneCycleWindow();
    if (c.gate) {
      board().board_query->SetAnswer(0x5555, {.result = *c.gate, .output = 1});
    } else {
      board().board_query->RemoveAnswer(0x5555);
    }
    // Flags left by an earlier boot stage, no scan yet.
    MatchFlags() = 0x02;
    ASSERT_EQ(Load(), EFI_SUCCESS);
    const size_t first = board().trace.Size();
    for (uint64_t type : {1, 0, 2, 3}) {
      const uint8_t expected = !c.open ? 0 : type == 1 ? 1 : type == 0 ? 1 : 0;
      EXPECT_EQ(Query(type), expected) << "type " << type;
    }
    EXPECT_EQ(board().board_query->Calls(), std::vector<uint16_t>(4, 0x5555));
    EXPECT_EQ(ScanDone(), c.open ? 1 : 0);
    EXPECT_EQ(MatchFlags(), c.open ? 1 : 2) << "the scan clears the flags first";
    EXPECT_EQ(PortAccesses(first, [](uint64_t) { return true; }) != 0, c.open);
  }
}

TEST_F(BatteryIdDxeTest, AGateThatOpensLaterScansThen) {
  board().board_query->SetAnswer(0x5555, {.result = 0, .output = 0});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(Query(1), 0);
  EXPECT_EQ(ScanDone(), 0);
  board().board_query->SetAnswer(0x5555, {.result = 1, .output = 0});
  EXPECT_EQ(Query(1), 1);
  EXPECT_EQ(ScanDone(), 1);
}

// ---- The scan runs once.

TEST_F(BatteryIdDxeTest, LaterQueriesReadTheFlagsWithoutTouchingTheEc) {
  EXPECT_EQ(LoadAndQuery(0), 1);
  const size_t after_scan = board().trace.Size();
  battery(1).identification = "CP123456-01";
  battery(2) = {.present = true, .identification = "CP999999-02"};
  EXPECT_EQ(Query(2), 0);
  EXPECT_EQ(Query(1), 1);
  EXPECT_EQ(Query(0), 1);
  EXPECT_EQ(PortAccesses(after_scan, [](uint64_t) { return true; }), 0u);
  EXPECT_EQ(sim::testing::ServiceNames(board().trace, after_scan),
            std::vector<std::string>(3, "BoardQuery.QueryBoardValue"));
}

TEST_F(BatteryIdDxeTest, AScanAnotherModuleMarkedDoneIsNotRepeated) {
  ScanDone() = 1;
  MatchFlags() = 0xFE; // bits other than 0 and 1 are not reported
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const size_t first = board().trace.Size();
  const struct {
    uint64_t type;
    uint8_t result;
  } cases[] = {{0, 2}, {1, 0}, {2, 2}, {3, 0}, {0x100000001, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Query(c.type), c.result) << "type " << c.type;
  }
  EXPECT_EQ(PortAccesses(first, [](uint64_t) { return true; }), 0u);
  EXPECT_EQ(MatchFlags(), 0xFE);
  EXPECT_EQ(ScanDone(), 1);
}

// ---- An EC that stops answering.

struct DeadEcCase {
  const char* what;
  std::function<void(sim::EmbeddedController&)> arrange;
  // What one cycle in which the EC timed out costs:
  size_t poll_steps;      // 30 us stalls of the port wait that timed out
  uint64_t wait_stall_us; // the stall time that wait or the mailbox spent
  // Bytes written to 0x62/0x66 before the EC was given up, in the first and the second cycle.
  std::array<size_t, 2> ec_writes;
  uint8_t marker; // battery 1's marker
  size_t cycles;
  uint8_t flags;
};

class DeadEcTest : public BatteryIdDxeTest, public ::testing::WithParamInterface<DeadEcCase> {};

TEST_P(DeadEcTest, TwoCyclesThatTimeOutEndTheEcTrafficAndTheMarkersDecide) {
  const DeadEcCase& c = GetParam();
  // A 32-bit PM timer 7,945 ms past 0: five cycles, enough to see the EC asked again in the
  // cycle after the first timeout, and left alone in every cycle after the second.
  board().hw.pm_timer.SetExtended(true);
  board().hw.pm_timer.SetStartCount(0x01B20000);
  c.arrange(ec());
  battery(1).marker = c.marker;
  EXPECT_EQ(LoadAndQuery(1), c.flags);
  EXPECT_EQ(ScanDone(), 1);
  EXPECT_EQ(MatchFlags(), c.flags);

  // Where each cycle starts, and what the EC cost in each.
  std::vector<size_t> cycle_start;
  uint64_t stalled = 0;
  for (size_t i = first_; i < board().trace.Size(); ++i) {
    const std::optional<uint64_t> us = StallOf(board().trace.Events()[i]);
    if (us == kCycleUs) {
      cycle_start.push_back(i);
    }
    if (us && *us != kCycleUs) {
      stalled += *us;
    }
  }
  ASSERT_EQ(cycle_start.size(), c.cycles);
  cycle_start.push_back(board().trace.Size());
  const size_t timed_out_cycles = std::min<size_t>(c.cycles, 2);
  EXPECT_EQ(CountStalls(board().trace, 30, first_), timed_out_cycles * c.poll_steps);
  EXPECT_EQ(stalled, timed_out_cycles * c.wait_stall_us) << "no stall but the spent budgets";
  for (size_t cycle = 0; cycle < c.cycles; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle + 1));
    size_t writes = 0;
    for (size_t i = cycle_start[cycle]; i < cycle_start[cycle + 1]; ++i) {
      const sim::TraceEvent& e = board().trace.Events()[i];
      writes += e.kind == sim::TraceKind::kPortWrite && IsEcPort(e.address);
    }
    EXPECT_EQ(writes, cycle < 2 ? c.ec_writes[cycle] : 0u);
  }

  // Every test takes the marker path: presence and battery 1's marker in each cycle.
  const std::vector<std::string> ops = Ops();
  EXPECT_EQ(Count(ops, fmt::format("D5={:02X}", c.marker)), c.cycles);
  EXPECT_EQ(Count(ops, "C1=01"), 2 * c.cycles);

  // The whole scan: two spent budgets, the cycles' 10 ms, and a microsecond per port access.
  // Were the EC asked again in every cycle, each would wait out the budgets: about 15 s a
  // cycle, over three hours for 800 cycles.
  const uint64_t scan_us = (board().clock.Now() - start_ns_) / 1000;
  const uint64_t accesses = PortAccesses(first_, [](uint64_t) { return true; });
  EXPECT_EQ(scan_us, timed_out_cycles * c.wait_stall_us + c.cycles * kCycleUs + accesses);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeadEcTest,
    ::testing::Values(
        // Status reads 0xFF: the first wait of the first command times out, nothing is written.
        DeadEcCase{"StatusAllOnes",
                   [](sim::EmbeddedController& e) { e.responding = false; },
                   83'334,
                   kPortWaitStallUs,
                   {0, 0},
                   0x00,
                   5,
                   0},
        // The command is written, the EC never takes it: in the next cycle the input buffer is
        // still full, and the first wait times out before anything is written.
        DeadEcCase{"IbfNeverClears",
                   [](sim::EmbeddedController& e) { e.never_clears_ibf = true; },
                   83'334,
                   kPortWaitStallUs,
                   {1, 0},
                   0x00,
                   5,
                   0},
        // The mailbox's two writes and the first poll's read command and address go through.
        DeadEcCase{"ObfNeverSet",
                   [](sim::EmbeddedController& e) { e.never_sets_obf = true; },
                   85'215,
                   kObfWaitStallUs + 2'000,
                   {8, 8},
                   0x00,
                   5,
                   0},
        // 100 polls that find the request pending, each a read command and address.
        DeadEcCase{"MailboxNeverCompletes",
                   [](sim::EmbeddedController& e) { e.mailbox_never_completes = true; },
                   0,
                   kMailboxPollStallUs,
                   {6 + 100 * 2, 6 + 100 * 2},
                   0x00,
                   5,
                   0},
        // The marker path still finds the battery, in the very cycle of the timeout.
        DeadEcCase{"IbfNeverClearsMarkerMatches",
                   [](sim::EmbeddedController& e) { e.never_clears_ibf = true; },
                   83'334,
                   kPortWaitStallUs,
                   {1, 0},
                   0xF0,
                   1,
                   1}),
    [](const auto& info) { return info.param.what; });

// An EC that misses one request: the cycle of the timeout matches nothing (its tests take the
// marker path), the next cycle asks the EC again and finds the battery by its identification.
TEST_F(BatteryIdDxeTest, AMailboxThatMissesOnceCostsOneCycle) {
  ec().mailbox_misses = 1;
  battery(1).marker = 0x00;
  EXPECT_EQ(LoadAndQuery(1), 1);
  EXPECT_EQ(MatchFlags(), 1);
  const auto cycles = Cycles(Ops());
  ASSERT_EQ(cycles.size(), 2u);
  // Cycle 1: the revision request polled 100 times, then only the window.
  EXPECT_EQ(Count(cycles[0], "R E0=10"), 100u);
  EXPECT_EQ(Count(cycles[0], "W E0=10"), 1u);
  EXPECT_EQ(Count(cycles[0], "D5=00"), 1u) << "battery 1 tested by its marker";
  EXPECT_EQ(Count(cycles[0], "C1=01"), 2u);
  // Cycle 2: the EC answers again; battery 1 is identified by its text.
  EXPECT_EQ(IdentificationRead(cycles[1], 1), "CP999999-01");
  EXPECT_EQ(Count(cycles[1], "D5=00"), 0u);
  EXPECT_EQ(ec().ServedRequests(), (std::vector<uint8_t>{0x10, 0x10, 0x03, 0x10}));
}

TEST_F(BatteryIdDxeTest, AnEcAnsweringRevisionZeroIsAskedAgainEveryCycle) {
  board().hw.pm_timer.SetStartCount(0xFF0000); // 333 cycles
  ec().revision = 0;
  battery(1).marker = 0x0F;
  EXPECT_EQ(LoadAndQuery(1), 0);
  // Not a timeout: every test of every cycle asks for the revision, and nothing else.
  EXPECT_EQ(ec().ServedRequests(), std::vector<uint8_t>(2 * 333, 0x10));
  EXPECT_EQ(CountStalls(board().trace, kCycleUs, first_), 333u);
  EXPECT_EQ(CountStalls(board().trace, 30, first_), 0u);
}

} // namespace
