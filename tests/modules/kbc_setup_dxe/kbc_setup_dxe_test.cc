// KbcSetupDxe on the simulated board, through its real entry point: the reported and recorded
// codes with the "Setup" byte and byte-store item 2, giving the bytes the keyboard controller
// received, KbcConfigByte and the software SMI; the missing protocols; a controller that never
// empties its input buffer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "board/setup_variable.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/module_fixture.h"
#include "support/trace_view.h"

namespace {

constexpr size_t kSetupKbcConfigAllowed = 0x116;
constexpr uint8_t kConfigUntouched = 0xEE; // KbcConfigByte before each run
constexpr uint64_t kQueryFails = EFI_DEVICE_ERROR;

// The forms of "Setup" that matter here.
enum class SetupForm { kAllows, kWithholds, kMissing, kShort, kTooLarge };

class KbcSetupDxeTest : public sim::testing::BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    Area1()->KbcConfigByte = kConfigUntouched;
  }
  BOARD_DATA_AREA1* Area1() { return board().BoardData()->BoardDataArea1; }

  void SetSetup(SetupForm form) {
    sim::VariableStore& vars = board().core.Variables();
    std::vector<uint8_t> data(kSetupVariableSize, 0x01);
    switch (form) {
    case SetupForm::kAllows:
      break;
    case SetupForm::kWithholds:
      data[kSetupKbcConfigAllowed] = 0;
      break;
    case SetupForm::kMissing:
      vars.Remove(u"Setup", SETUP_VARIABLE_GUID);
      return;
    case SetupForm::kShort:
      // Ends just before the byte, so GetVariable succeeds without filling it.
      data.assign(kSetupKbcConfigAllowed, 0);
      break;
    case SetupForm::kTooLarge:
      data.assign(kSetupVariableSize + 1, 0);
      break;
    }
    sim::testing::PutSetup(board(), data);
  }

  void SetCodes(uint64_t query_result, uint64_t query_output, uint16_t board_code_word,
                uint8_t store_mask) {
    board().board_query->SetAnswer(BOARD_QUERY_TAG_KBC_CODE, {query_result, query_output});
    Area1()->BoardCodeWord = board_code_word;
    board().byte_store->Set(2, store_mask);
  }

  EFI_STATUS Run() {
    return board().core.DispatchDriver("KbcSetupDxe", sim::ImageKind::kDxeDriver).entry_status;
  }

  // The bytes the controller took, as "cmd CA" / "data 20".
  std::vector<std::string> Received() {
    std::vector<std::string> bytes;
    for (const auto& b : board().kbc->Taken()) {
      bytes.push_back(fmt::format("{} {:02X}", b.command ? "cmd" : "data", b.value));
    }
    return bytes;
  }
};

// ---- The code combinations.

struct CodeCase {
  const char* what;
  uint64_t query_result;
  uint64_t query_output;
  uint16_t board_code_word;
  SetupForm setup;
  uint8_t store_mask;
  // Expected.
  uint8_t sent;                  // the value after 0xCA, 0x20
  std::optional<uint8_t> config; // KbcConfigByte, when written
  bool store_read;               // item 2 read (the board code is marked)
  bool smi;                      // 0xC6 written to port 0xB2

  friend void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.what; }
};

class KbcCodeTest : public KbcSetupDxeTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(KbcCodeTest, ControllerConfigByteAndSmiFollowTheCodes) {
  const CodeCase& c = GetParam();
  SetSetup(c.setup);
  SetCodes(c.query_result, c.query_output, c.board_code_word, c.store_mask);

  EXPECT_EQ(Run(), EFI_SUCCESS);

  EXPECT_EQ(Received(),
            (std::vector<std::string>{"cmd CA", "data 20", fmt::format("data {:02X}", c.sent)}));
  EXPECT_EQ(board().kbc->Written().size(), 3u)
      << "a byte was written while the controller was busy";
  EXPECT_EQ(Area1()->KbcConfigByte, c.config.value_or(kConfigUntouched));
  EXPECT_EQ(Area1()->BoardCodeWord, c.board_code_word & 0x0FFF) << "marker nibble not cleared";
  const std::vector<sim::ByteStoreProducer::Call>& store = board().byte_store->Calls();
  EXPECT_EQ(store.size(), c.store_read ? 1u : 0u);
  if (c.store_read && !store.empty()) {
    EXPECT_FALSE(store[0].write);
    EXPECT_EQ(store[0].index, 2u);
  }
  const auto& smis = board().smi_port->Smis();
  ASSERT_EQ(smis.size(), c.smi ? 1u : 0u);
  if (c.smi) {
    EXPECT_EQ(smis[0].command, 0xC6);
    EXPECT_EQ(smis[0].image, "KbcSetupDxe");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, KbcCodeTest,
    ::testing::Values(
        // Marked board code 0x412 (bit 0x40) differs from the reported 0x0411 (bit 0x20).
        CodeCase{"MarkedDiffersBitNotInStore", 0, 0x0411, 0xF412, SetupForm::kAllows, 0x00, 0x20,
                 0x20, true, true},
        CodeCase{"MarkedDiffersBitInStore", 0, 0x0411, 0xF412, SetupForm::kAllows, 0x40, 0x20, 0x20,
                 true, false},
        CodeCase{"MarkedDiffersOtherBitsInStore", 0, 0x0411, 0xF412, SetupForm::kAllows, 0xBF, 0x20,
                 0x20, true, true},
        CodeCase{"MarkedEqual", 0, 0x0411, 0xF411, SetupForm::kAllows, 0x00, 0x20, 0x20, true,
                 false},
        CodeCase{"MarkedBoardCodeNotInTable", 0, 0x0411, 0xF418, SetupForm::kAllows, 0x00, 0x20,
                 0x20, true, false},
        CodeCase{"UnmarkedDiffers", 0, 0x0411, 0x0412, SetupForm::kAllows, 0x00, 0x20, 0x20, false,
                 false},
        // Only the full nibble 0xF marks the code; the nibble is cleared all the same.
        CodeCase{"PartialMarker", 0, 0x0411, 0x7412, SetupForm::kAllows, 0x00, 0x20, 0x20, false,
                 false},
        // Each row of the table with its bit.
        CodeCase{"Code0413", 0, 0x0413, 0x0413, SetupForm::kAllows, 0x00, 0x80, 0x80, false, false},
        CodeCase{"Code0410", 0, 0x0410, 0x0410, SetupForm::kAllows, 0x00, 0x10, 0x10, false, false},
        // The code is the output's low 16 bits, compared on all 16.
        CodeCase{"OutputHighBitsIgnored", 0, 0xABCD0412, 0x0412, SetupForm::kAllows, 0x00, 0x40,
                 0x40, false, false},
        CodeCase{"CodeWithHighBitsIsNotInTable", 0, 0x1411, 0xF411, SetupForm::kAllows, 0x00, 0x00,
                 std::nullopt, true, true},
        CodeCase{"UnknownCode", 0, 0x0409, 0x0409, SetupForm::kAllows, 0x00, 0x00, std::nullopt,
                 false, false},
        // A failed query reads as 0xFFFF whatever it left in the output.
        CodeCase{"QueryFails", kQueryFails, 0x0411, 0xF412, SetupForm::kAllows, 0x00, 0x00,
                 std::nullopt, true, true},
        // Setup byte 0: the value is recorded but the controller receives 0, and the SMI test
        // runs even for equal codes.
        CodeCase{"SetupWithholdsEqualCodes", 0, 0x0413, 0xF413, SetupForm::kWithholds, 0x00, 0x00,
                 0x80, true, true},
        CodeCase{"SetupWithholdsBitInStore", 0, 0x0413, 0xF413, SetupForm::kWithholds, 0x80, 0x00,
                 0x80, true, false},
        CodeCase{"SetupWithholdsFailedQuery", kQueryFails, 0, 0x0412, SetupForm::kWithholds, 0x00,
                 0x00, 0xFF, false, false},
        CodeCase{"SetupWithholdsUnknownCode", 0, 0x0409, 0x0409, SetupForm::kWithholds, 0x00, 0x00,
                 0x09, false, false},
        // A "Setup" that cannot be read, or does not reach the byte, withholds nothing.
        CodeCase{"SetupMissing", 0, 0x0412, 0x0412, SetupForm::kMissing, 0x00, 0x40, 0x40, false,
                 false},
        CodeCase{"SetupTooShort", 0, 0x0412, 0x0412, SetupForm::kShort, 0x00, 0x40, 0x40, false,
                 false},
        CodeCase{"SetupTooLarge", 0, 0x0412, 0x0412, SetupForm::kTooLarge, 0x00, 0x40, 0x40, false,
                 false}),
    [](const auto& info) { return info.param.what; });

// ---- The default board, step by step.

TEST_F(KbcSetupDxeTest, DefaultBoardSendsTheSequenceWaitingOutEachByteThenRaisesTheSmi) {
  // The board reports 0x0411; the board data holds the marked 0x412 of the last boot; the
  // controller takes 50 us per byte.
  const size_t first = board().trace.Size();
  ASSERT_EQ(Run(), EFI_SUCCESS);

  std::vector<std::string> seen;
  const std::vector<sim::TraceEvent>& events = board().trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    const sim::TraceEvent& e = events[i];
    const bool kbc_or_smi_port = e.address == 0x60 || e.address == 0x64 || e.address == 0xB2;
    if ((e.kind == sim::TraceKind::kPortRead || e.kind == sim::TraceKind::kPortWrite) &&
        kbc_or_smi_port) {
      seen.push_back(fmt::format("{} {:02X}/{:02X}",
                                 e.kind == sim::TraceKind::kPortRead ? "in" : "out", e.address,
                                 e.value));
    } else if (e.kind == sim::TraceKind::kService &&
               (e.name == "Stall" || e.name.starts_with("ByteStore") ||
                e.name.starts_with("BoardQuery") || e.name == "GetVariable")) {
      seen.emplace_back(e.name);
    }
  }
  // clang-format off
  const std::vector<std::string> expected = {
      "BoardQuery.QueryBoardValue",                     // tag 0x424D: 0x0411
      "GetVariable",                                    // "Setup": byte 0x116 non-zero
      "ByteStore.ReadByte",                             // item 2: the board code is marked
      "in 64/04",                                       // input buffer empty
      "out 64/CA",                                      // configuration command
      "in 64/0E", "Stall", "in 64/0E", "Stall",         // IBF held for 50 us
      "in 64/0C",                                       // taken
      "in 64/0C",                                       // empty before the data byte
      "out 60/20",                                      // configuration select
      "in 64/06", "Stall", "in 64/06", "Stall",         // IBF
      "in 64/04",                                       // taken
      "in 64/04",                                       // empty before the value
      "out 60/20",                                      // the value: bit 0x20 of code 0x0411
      "in 64/06", "Stall", "in 64/06", "Stall",         // IBF
      "in 64/04",                                       // taken
      "out B2/C6",                                      // 0x412's bit 0x40 not in item 2: SMI
  };
  // clang-format on
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Area1()->KbcConfigByte, 0x20);
  EXPECT_EQ(Area1()->BoardCodeWord, 0x0412);
}

// ---- Failures.

TEST_F(KbcSetupDxeTest, MissingProtocolsEndTheEntryBeforeAnythingIsReadOrWritten) {
  const struct {
    const char* what;
    EFI_GUID guid;
    EFI_STATUS status;
  } cases[] = {
      {"board data", BOARD_DATA_PROTOCOL_GUID, EFI_DEVICE_ERROR},
      {"byte store", BYTE_STORE_PROTOCOL_GUID, EFI_UNSUPPORTED},
      {"board query", BOARD_QUERY_PROTOCOL_GUID, EFI_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    board().core.Uninstall(c.guid);
    EXPECT_EQ(Run(), c.status) << sim::StatusName(c.status);
    EXPECT_TRUE(board().kbc->Written().empty());
    EXPECT_TRUE(board().smi_port->Smis().empty());
    EXPECT_TRUE(board().board_query->Calls().empty());
    EXPECT_TRUE(board().byte_store->Calls().empty());
    EXPECT_EQ(Area1()->BoardCodeWord, 0xF412);
    EXPECT_EQ(Area1()->KbcConfigByte, kConfigUntouched);
    const std::vector<std::string> names = sim::testing::ServiceNames(board().trace);
    EXPECT_EQ(std::count(names.begin(), names.end(), "GetVariable"), 0);
  }
}

TEST_F(KbcSetupDxeTest, ControllerStuckBusyGivesDeviceErrorAfterAbout100msWithNothingSent) {
  board().kbc->stuck = true;
  const sim::LoadedImage& image =
      board().core.DispatchDriver("KbcSetupDxe", sim::ImageKind::kDxeDriver);

  EXPECT_EQ(image.entry_status, EFI_DEVICE_ERROR);
  const uint64_t elapsed_us = (image.entry_end_ns - image.entry_start_ns) / 1000;
  EXPECT_GE(elapsed_us, 100'000u);
  EXPECT_LE(elapsed_us, 110'000u);
  EXPECT_TRUE(board().kbc->Written().empty());
  size_t status_reads = 0;
  for (const auto& e : board().trace.Events()) {
    EXPECT_FALSE(e.kind == sim::TraceKind::kPortWrite && e.address != 0xCF8)
        << sim::Trace::Format(e);
    status_reads += e.kind == sim::TraceKind::kPortRead && e.address == 0x64;
  }
  EXPECT_EQ(status_reads, 3334u) << "one poll at the start and one after each 30 us stall";
  // What came before the controller stays done; no SMI after a failed controller.
  EXPECT_EQ(Area1()->BoardCodeWord, 0x0412);
  EXPECT_EQ(Area1()->KbcConfigByte, 0x20);
  EXPECT_TRUE(board().smi_port->Smis().empty());
}

TEST_F(KbcSetupDxeTest, EachByteWaitsUpToItsBudgetAndTheFirstTimeoutStopsTheSequence) {
  const struct {
    const char* what;
    uint64_t delay_us;
    EFI_STATUS status;
    std::vector<std::string> received;
  } cases[] = {
      {"within the budget", 95'000, EFI_SUCCESS, {"cmd CA", "data 20", "data 20"}},
      // The command is taken only after the budget: the data bytes are never sent.
      {"past the budget", 105'000, EFI_DEVICE_ERROR, {"cmd CA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    board().kbc->input_delay_ns = c.delay_us * 1000;
    EXPECT_EQ(Run(), c.status) << sim::StatusName(c.status);
    EXPECT_EQ(Received(), c.received);
    EXPECT_EQ(board().kbc->Written().size(), c.received.size());
    EXPECT_EQ(board().smi_port->Smis().size(), c.status == EFI_SUCCESS ? 1u : 0u);
  }
}

} // namespace
