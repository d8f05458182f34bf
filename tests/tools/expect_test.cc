// Expect lines in event scripts and --strict: a board file and a script as a regression test.
// Expectations are compared at their point of the script on the live board, on both back-ends;
// --strict turns each kind of failure into its own exit status.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.h"
#include "events.h"
#include "run.h"
#include "sim/board/board_file.h"
#include "strict.h"
#include "support/boardsim_program.h"

namespace boardsim {
namespace {

// Both a newline and a semicolon end a statement, so the two lines passed in give three events,
// one for each form: register, dispatched and result.
TEST(ExpectScriptTest, ParsesTheThreeFormsAndRefusesOthers) {
  const std::vector<Event> events =
      ParseEvents("expect root port 4 PMCSR.PowerState != D3hot\n"
                  "expect dispatched LanSleepSmm; expect result battery == answer 1\n",
                  "s.events");
  // A fatal check, because the lines below index the list up to element 2.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, EventKind::kExpect);
  EXPECT_EQ(events[0].expect.kind, Expectation::Kind::kRegister);
  EXPECT_EQ(events[0].expect.subject, "root port 4");
  EXPECT_EQ(events[0].expect.name, "PMCSR.PowerState");
  // The operator is kept as a flag, so != is stored as equal = false. The value stays the text
  // that was written: whether D3hot names a value of the field is not settled by the parser, as
  // the D9 line of the next test shows by failing only when it is compared.
  EXPECT_FALSE(events[0].expect.equal);
  EXPECT_EQ(events[0].expect.value, "D3hot");
  EXPECT_EQ(events[1].expect.kind, Expectation::Kind::kDispatched);
  EXPECT_EQ(events[1].expect.subject, "LanSleepSmm");
  EXPECT_EQ(events[2].expect.kind, Expectation::Kind::kResult);
  EXPECT_EQ(events[2].expect.subject, "battery");
  // The value runs to the end of the statement, spaces included, so a result can be compared with
  // an answer of several words.
  EXPECT_EQ(events[2].expect.value, "answer 1");

  // In turn: no operator, no device before the register, nothing after the operator, no event
  // after result, and an event given with its argument. Each must throw instead of yielding an
  // event that could never hold.
  for (const char* wrong : {"expect LAN PMCSR 1", "expect PMCSR == 1", "expect LAN PMCSR ==",
                            "expect result == 1", "expect result sleep 3 == EFI_SUCCESS"}) {
    SCOPED_TRACE(wrong);
    EXPECT_THROW(ParseEvents(wrong, "s.events"), ScriptError);
  }
}

// Each expectation sees the board as the events before it left it.
TEST(ExpectTest, ComparesAtItsPointInTheScript) {
  // PME_En is expected to be 0 before lan-pme on and 1 after it, and the battery result is asked
  // for before and after battery 1. Comparing everything at the end of the run would fail the
  // first of each pair. The lower-case lansleepsmm, lan pmcsr.pme_en and d0 check that names match
  // in any case.
  const std::string script = "expect dispatched lansleepsmm\n"
                             "expect dispatched NoSuchModule\n"
                             "expect LAN PMCSR.PME_En == 0\n"
                             "lan-pme on\n"
                             "expect lan pmcsr.pme_en == 1\n"
                             "expect LAN PMCSR.PowerState == d0\n"
                             "expect LAN PMCSR.PowerState == D9\n"
                             "expect root port 4 [DC] == 0\n"
                             "expect result battery == 1\n"
                             "battery 1\n"
                             "expect result battery == 1\n"
                             "expect result battery != 1\n"
                             "expect board data 2 BatteryScanDone == 1\n"
                             "expect LAN NoSuchRegister == 0\n"
                             "expect no such device PMCSR == 0\n";
  // One row for each expect line, in script order; lan-pme on and battery 1 produce no outcome and
  // have no row. The got text is matched as a prefix, so an outcome may say more than its row.
  const struct {
    bool held;
    const char* got;
  } want[] = {
      {true, "dispatched"},
      {false, "not dispatched"},
      {true, "0x0"},
      {true, "0x1"},
      {true, "0x0 (D0)"},
      {false, "LAN PMCSR.PowerState is 0x0 (D0), and \"D9\" is neither a number nor a name of its "
              "values"},
      // By offset: the whole register, which only a sleep entry sets.
      {true, "0x0"},
      {false, "no \"battery\" event ran before it"},
      {true, "answer 1"},
      {false, "answer 1"},
      {true, "0x1"},
      {false, "LAN has no register NoSuchRegister"},
      {false, "this board has no device \"no such device\""},
  };
  for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
    SCOPED_TRACE(sim::BackendName(backend));
    // A new board for each back-end, since the script changes its state: the first PME_En line
    // would not find 0 on a board that had already run it.
    std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(sim::DefaultBoardJson(), "");
    if (backend == sim::Backend::kReal) {
      board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
    }
    const Account account = Simulate(*board, ParseEvents(script, "test"), {});
    // The loop pairs outcomes and rows by index, so the counts must agree before it starts.
    ASSERT_EQ(account.expectations.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
      const ExpectOutcome& x = account.expectations[i];
      SCOPED_TRACE(x.text);
      EXPECT_EQ(x.held, want[i].held);
      EXPECT_TRUE(x.got.starts_with(want[i].got)) << x.got;
    }
    const std::string text = RenderText(account, {});
    EXPECT_NE(text.find("  expect dispatched NoSuchModule: FAILED: expected dispatched, got not "
                        "dispatched\n"),
              std::string::npos);
    // These totals follow from the rows above: 7 of the 13 are marked as held. A row added or
    // changed there changes this text too.
    EXPECT_NE(text.find("  expectations: 7 held, 6 failed\n"), std::string::npos) << text;
  }
}

// The account is filled in by hand and no board runs, so one account can hold all five kinds of
// failure at once.
TEST(StrictTest, EachKindOfFailureHasItsStatusTheMostSevereFirst) {
  Account account;
  account.expectations.push_back({"expect LAN PMCSR == 1", false, "== 1", "0x0"});
  // A held expectation must add nothing to the list.
  account.expectations.push_back({"expect dispatched LanSleepSmm", true, "dispatched", ""});
  Section s3{.title = "s3", .lost = {"card reader fn0 [2C] SVID/SID"}};
  // Only the third entry counts as a failure: the first ends with an error but is marked as
  // expected, and the second succeeded.
  Section dxe{
      .title = "CardReaderSmm",
      .entries = {{.image = "CardReaderSmm", .status = "EFI_ABORTED", .expected_error = true},
                  {.image = "CardReaderSmm (SMRAM)", .status = "EFI_SUCCESS"},
                  {.image = "KbcSetupDxe", .status = "EFI_DEVICE_ERROR"}}};
  Section restore{.title = "restore",
                  .module_calls = {{.what = "Restore", .end = sim::CallOutcome::End::kFault}}};
  // The sections stand in the reverse of the order expected below, and the failed expectation was
  // added first but must come last. The result can therefore only match if the failures are
  // ordered by severity and not by where they were found.
  account.sections = {s3, dxe, restore};
  account.not_dispatched.push_back({.module = "LanSleepSmm", .phase = "DXE"});

  const std::vector<StrictFailure> failures = StrictFailures(account);
  std::vector<int> statuses;
  for (const StrictFailure& f : failures) {
    statuses.push_back(f.status);
  }
  EXPECT_EQ(statuses,
            (std::vector<int>{kStrictNotReturned, kStrictEntryFailed, kStrictNotDispatched,
                              kStrictLostInS3, kStrictExpectation}));
  EXPECT_EQ(failures[1].what, "the entry of KbcSetupDxe returned EFI_DEVICE_ERROR");
  EXPECT_EQ(failures[4].what, "expect LAN PMCSR == 1: expected == 1, got 0x0");
  EXPECT_TRUE(StrictFailures(Account{}).empty());
}

TEST(StrictTest, TheProgramExitsWithTheStatusOfWhatFailed) {
  const std::string missing = ::testing::TempDir() + "strict-missing.json";
  {
    nlohmann::json board = nlohmann::json::parse(sim::DefaultBoardJson());
    board["missing"] = {"BOARD_SIGNAL_PROTOCOL"};
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the program opens it.
    std::ofstream(missing) << board.dump();
  }
  // The fourth and fifth cases run the same failing expectation: without --strict it is reported
  // but the status stays 0, with it the status is kStrictExpectation.
  const struct {
    std::string arguments;
    int status;
    const char* output;
  } cases[] = {
      {"--strict", 0, "\nSummary\n"},
      // The documented regression script holds on both back-ends.
      {fmt::format("--strict --events {}/examples/regression.events", PLATFORM_DOCS_DIR), 0,
       "expectations: 9 held, 0 failed"},
      {fmt::format("--strict --images real --events {}/examples/regression.events",
                   PLATFORM_DOCS_DIR),
       0, "expectations: 9 held, 0 failed"},
      {"-e 'expect LAN PMCSR.PME_En == 1'", 0, "expectations: 0 held, 1 failed"},
      {"--strict -e 'expect LAN PMCSR.PME_En == 1'", kStrictExpectation,
       "boardsim: --strict: expect LAN PMCSR.PME_En == 1: expected == 1, got 0x0"},
      {fmt::format("--strict --board {}/examples/no-ec-board.json -e policy", PLATFORM_DOCS_DIR),
       kStrictEntryFailed,
       "boardsim: --strict: the entry of CardReaderDxe returned EFI_UNSUPPORTED"},
      {"--strict --board " + missing + " -e 'battery 0'", kStrictNotDispatched,
       "boardsim: --strict: LanSleepSmm was not dispatched: its dependency expression stays "
       "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const sim::testing::ProgramResult r = sim::testing::Boardsim(c.arguments);
    EXPECT_EQ(r.status, c.status) << r.out;
    // Only a fragment is looked for, so the rest of the printed account can change without
    // touching these cases.
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
  }
}

} // namespace
} // namespace boardsim
