// boardsim's account of SMM call-outs: one note in the section that made each, and their count in
// the summary of every form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "run.h"
#include "sim/board/board_file.h"

namespace boardsim {
namespace {

using json = nlohmann::json;

constexpr const char* kSignalCallOut =
    "call-out from LanSleepSmm (SMRAM): BOARD_SIGNAL_PROTOCOL.SetBoardSignal outside SMRAM";

Account RunDefaultScript(const json& file, sim::Backend backend) {
  std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(file.dump(), "test.json");
  if (backend == sim::Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return Simulate(*board, ParseEvents(DefaultEventScript(), "default"), {.changes = false});
}

// The call-out notes of each section, by title.
std::vector<std::pair<std::string, std::string>> CallOutNotes(const Account& account) {
  std::vector<std::pair<std::string, std::string>> notes;
  for (const Section& s : account.sections) {
    for (const std::string& note : s.notes) {
      if (note.starts_with("call-out from ")) {
        notes.emplace_back(s.title, note);
      }
    }
  }
  return notes;
}

// The default board produces the wake signal in SMRAM: its run makes no call-out. With the
// signal produced outside SMRAM, each SMI that drives it notes the call in its own section (on
// the real images the read of the function pointer as well), and the summary counts the notes.
TEST(BoardsimSmramTest, EachCallOutIsNotedInItsSectionAndCounted) {
  for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account normal = RunDefaultScript(json::parse(sim::DefaultBoardJson()), backend);
    EXPECT_EQ(normal.call_outs, 0u);
    EXPECT_TRUE(CallOutNotes(normal).empty());

    json file = json::parse(sim::DefaultBoardJson());
    auto& protocols = file["smram"]["protocols"];
    protocols.erase(std::find(protocols.begin(), protocols.end(), "BOARD_SIGNAL_PROTOCOL"));
    const Account account = RunDefaultScript(file, backend);
    const auto notes = CallOutNotes(account);
    EXPECT_EQ(account.call_outs, notes.size());
    std::set<std::string> signalled;
    for (const auto& [title, note] : notes) {
      if (note == kSignalCallOut) {
        signalled.insert(title);
      } else {
        EXPECT_EQ(backend, sim::Backend::kReal) << note;
        EXPECT_TRUE(note.starts_with("call-out from LanSleepSmm (SMRAM): memory read at 0x"))
            << note;
      }
    }
    // The sleep entries and the power policy drive the board wake; no other section does.
    EXPECT_EQ(signalled, (std::set<std::string>{"sleep 3", "policy", "sleep 5"}));

    const std::string text = RenderText(account, {});
    EXPECT_NE(text.find(fmt::format("SMM call-outs: {}\n", notes.size())), std::string::npos);
    EXPECT_NE(text.find(kSignalCallOut), std::string::npos);
    EXPECT_EQ(json::parse(RenderJson(account, {}))["summary"]["call_outs"], notes.size());
  }
}

} // namespace
} // namespace boardsim
