// The account decodes a register change as an engineer reads it: an identifier as a number, a
// register under the one name the trace gives it, a board signal numbered in hex, a
// function-disable bit by the root port it switches off, whether a function answers in words.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "run.h"
#include "sim/board/board_file.h"

namespace boardsim {
namespace {

using json = nlohmann::json;

Account RunBoard(const json& board_file, const std::string& script, sim::Backend backend) {
  std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(board_file.dump(), "test.json");
  if (backend == sim::Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return Simulate(*board, ParseEvents(script, "test"), {});
}

// The last change of one register in the whole run, or null.
const Change* LastChange(const Account& account, const std::string& device,
                         const std::string& reg) {
  const Change* last = nullptr;
  for (const Section& s : account.sections) {
    for (const Change& c : s.changes) {
      if (c.device == device && c.reg == reg) {
        last = &c;
      }
    }
  }
  return last;
}

// One back-end's decoding of the cases below.
void ExpectDecoding(sim::Backend backend) {
  const json default_board = json::parse(sim::DefaultBoardJson());
  // The card reader's SMM driver switches its root port off through function disable.
  json card_reader_disabled = default_board;
  card_reader_disabled["board_data"]["CardReaderEnable"] = 0;
  const Account armed_sleep = RunBoard(default_board, "lan-pme on\nsleep 3", backend);
  const Account switched_off = RunBoard(card_reader_disabled, "", backend);

  const struct {
    const char* what;
    const Account& account;
    const char* device;
    const char* reg; // as the text account heads the change
    std::vector<std::string> decoded;
  } cases[] = {
      {"subsystem identifiers are numbers",
       armed_sleep,
       "card reader fn0",
       "[2C] SVID/SID",
       {"SVID 0x0000 -> 0x1217", "SID 0x0000 -> 0x0101"}},
      {"a vendor register holding an identifier is a number",
       armed_sleep,
       "card reader fn0",
       "[40] SSID_WR",
       {"SSID_WR 0x00000000 -> 0x01011217"}},
      {"a GPIO register is named once, by its offset in the block",
       armed_sleep,
       "GPIO",
       "0x34",
       {"GPIO 0x34.LAN_WAKE 1 -> 0"}},
      {"a board signal is numbered in hex", armed_sleep, "board signal", "0x42", {"level 0 -> 1"}},
      {"a function-disable bit is named by its root port",
       switched_off,
       "chipset configuration",
       "+3418 FD",
       {"FD.RootPort7 enabled -> disabled"}},
      // Board data: a code is one value, a byte of flags lists its bits.
      {"a board data code is a number",
       armed_sleep,
       "board data 1",
       "[6] BoardCodeWord",
       {"BoardCodeWord 0xF412 -> 0x0412"}},
      {"a board data flag byte lists its bits",
       armed_sleep,
       "board data 1",
       "[1] KbcConfigByte",
       {"KbcConfigByte: bits set 5"}},
      {"a function that stops answering says so",
       switched_off,
       "root port 7",
       "answers configuration cycles",
       {"answers yes -> no"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Change* change = LastChange(c.account, c.device, c.reg);
    ASSERT_NE(change, nullptr) << c.device << " " << c.reg;
    EXPECT_EQ(change->decoded, c.decoded);
  }
}

TEST(DecodingTest, RegisterChangesReadAsTheHardwareNamesThem) {
  for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
    SCOPED_TRACE(sim::BackendName(backend));
    ExpectDecoding(backend);
  }
}

} // namespace
} // namespace boardsim
