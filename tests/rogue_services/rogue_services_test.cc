// A module that is wrong must not take the simulator down with it. The rogue-services image runs
// on the real back-end of a default board and hands the firmware core's services pointers that
// run past the end of shared memory, point nowhere or sit at odd addresses, and lengths that do
// not fit; or it damages what the board keeps in shared memory. Each case must end as the
// image's own result: the service's error status, nothing done (with a note saying why) or a
// fault of the image; memory outside what the call may touch stays as it was; and the boardsim
// account of the board afterwards still renders, saying what it could not read.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "rogue_services/rogue_case.h"
#include "run.h"
#include "sim/base/arena.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/trace_view.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kImage = "RogueServices";
constexpr const char* kSmmImage = "RogueServicesSmm";
constexpr uint64_t kArenaEnd = sim::Arena::kBase + sim::Arena::kSize;
// The last bytes of shared memory: a pattern the test lays there before the image starts, with no
// zero byte, so a name that runs into it never ends.
constexpr size_t kTailSize = 16;
constexpr uint8_t kTailByte = 0xC3;

// The seven modules' firmware directory with the rogue images beside them, as links: a real-image
// board finds every image in one directory. It lies in the build tree and is laid anew on every
// run, so a run that dies leaves nothing behind elsewhere.
class RogueFirmware : public ::testing::Environment {
public:
  static const std::string& Dir() { return dir_; }

  void SetUp() override {
    const fs::path root = ROGUE_LINK_DIR;
    fs::remove_all(root);
    fs::create_directories(root / "X64");
    for (const fs::directory_entry& e : fs::directory_iterator(PLATFORM_FIRMWARE_DIR)) {
      if (e.path().filename() == "X64") {
        for (const fs::directory_entry& image : fs::directory_iterator(e.path())) {
          fs::create_symlink(image.path(), root / "X64" / image.path().filename());
        }
      } else {
        fs::create_symlink(e.path(), root / e.path().filename());
      }
    }
    for (const std::string image : {kImage, kSmmImage}) {
      fs::create_symlink(fs::path(ROGUE_IMAGE_DIR) / (image + ".efi"),
                         root / "X64" / (image + ".efi"));
    }
    dir_ = root.string();
  }

private:
  static inline std::string dir_;
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new RogueFirmware);

uint8_t* Tail() {
  return reinterpret_cast<uint8_t*>(kArenaEnd - kTailSize);
}

bool TailIntact() {
  return std::all_of(Tail(), Tail() + kTailSize, [](uint8_t b) { return b == kTailByte; });
}

// How a case ends.
enum class Ends {
  kStatus,    // the entry returns `status`
  kFault,     // the image's call is refused as its own fault: the entry ends, the board goes on
  kSmmStatus, // the rogue SMM driver's SMRAM run returns `status`
};

struct Case {
  ROGUE_CASE_KIND kind;
  const char* name;
  Ends ends;
  EFI_STATUS status;
  // A service that does nothing when refused (CopyMem, SetMem) leaves a note under its name.
  const char* note;
  // Anything else to look at on the board afterwards.
  std::function<void(sim::Board&)> check;
};

// GoogleTest names a case by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

void ExpectVariableAbsent(sim::Board& board) {
  EXPECT_EQ(board.core.Variables().Find(u"RogueOdd", ROGUE_CASE_GUID), nullptr);
}

const Case kCases[] = {
    {RogueCopyMemDestinationPastEnd, "CopyMemDestinationPastEnd", Ends::kStatus, EFI_SUCCESS,
     "CopyMem", nullptr},
    {RogueCopyMemSourcePastEnd, "CopyMemSourcePastEnd", Ends::kStatus, EFI_SUCCESS, "CopyMem",
     nullptr},
    {RogueCopyMemHugeLength, "CopyMemHugeLength", Ends::kStatus, EFI_SUCCESS, "CopyMem", nullptr},
    {RogueSetMemPastEnd, "SetMemPastEnd", Ends::kStatus, EFI_SUCCESS, "SetMem", nullptr},
    {RogueSetMemHugeLength, "SetMemHugeLength", Ends::kStatus, EFI_SUCCESS, "SetMem", nullptr},
    {RogueInstallNullInterface, "InstallNullInterface", Ends::kStatus, EFI_SUCCESS, nullptr,
     [](sim::Board& board) {
       // Installed under its GUID though the GUID lay at an odd address, with no interface.
       const auto& protocols = board.core.Protocols();
       const auto it = std::find_if(protocols.begin(), protocols.end(), [](const auto& p) {
         return GuidEquals(p.guid, ROGUE_NULL_PROTOCOL_GUID);
       });
       ASSERT_NE(it, protocols.end());
       EXPECT_EQ(it->interface, nullptr);
     }},
    {RogueInstallHandlePastEnd, "InstallHandlePastEnd", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr,
     [](sim::Board& board) { EXPECT_EQ(board.core.Find(ROGUE_NULL_PROTOCOL_GUID), nullptr); }},
    {RogueHandleProtocolResultPastEnd, "HandleProtocolResultPastEnd", Ends::kStatus,
     EFI_INVALID_PARAMETER, nullptr, nullptr},
    {RogueLocateProtocolMisaligned, "LocateProtocolMisaligned", Ends::kStatus, EFI_SUCCESS, nullptr,
     nullptr},
    {RogueLocateProtocolWildGuid, "LocateProtocolWildGuid", Ends::kFault, EFI_ABORTED, nullptr,
     nullptr},
    {RogueGetVariableDataPastEnd, "GetVariableDataPastEnd", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr, nullptr},
    {RogueGetVariableSizePastEnd, "GetVariableSizePastEnd", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr, nullptr},
    {RogueGetVariableGuidPastEnd, "GetVariableGuidPastEnd", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr, nullptr},
    {RogueGetVariableNamePastEnd, "GetVariableNamePastEnd", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr, nullptr},
    {RogueGetVariableMisaligned, "GetVariableMisaligned", Ends::kStatus, EFI_SUCCESS, nullptr,
     nullptr},
    {RogueSetVariableHuge, "SetVariableHuge", Ends::kStatus, EFI_OUT_OF_RESOURCES, nullptr,
     ExpectVariableAbsent},
    {RogueSetVariableDataPastEnd, "SetVariableDataPastEnd", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr, ExpectVariableAbsent},
    {RogueSetVariableMisaligned, "SetVariableMisaligned", Ends::kStatus, EFI_SUCCESS, nullptr,
     [](sim::Board& board) {
       const sim::Variable* v = board.core.Variables().Find(u"RogueOdd", ROGUE_CASE_GUID);
       ASSERT_NE(v, nullptr);
       EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
       EXPECT_EQ(v->data,
                 std::vector<uint8_t>(std::begin(ROGUE_ODD_DATA), std::end(ROGUE_ODD_DATA)));
     }},
    {RogueBootScriptWildBuffer, "BootScriptWildBuffer", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr, [](sim::Board& board) { EXPECT_TRUE(board.core.BootScript().empty()); }},
    {RogueBootScriptMaskPastEnd, "BootScriptMaskPastEnd", Ends::kStatus, EFI_INVALID_PARAMETER,
     nullptr, [](sim::Board& board) { EXPECT_TRUE(board.core.BootScript().empty()); }},
    {RogueBootScriptMisaligned, "BootScriptMisaligned", Ends::kStatus, EFI_SUCCESS, nullptr,
     [](sim::Board& board) {
       ASSERT_EQ(board.core.BootScript().size(), 1u);
       const sim::BootScriptEntry& e = board.core.BootScript().front();
       EXPECT_EQ(e.address, ROGUE_SCRIPT_ADDRESS);
       EXPECT_EQ(e.data, ROGUE_SCRIPT_VALUE);
     }},
    {RogueSmstCellPastEnd, "SmstCellPastEnd", Ends::kStatus, EFI_INVALID_PARAMETER, nullptr,
     nullptr},
    {RogueRegisterPathPastEnd, "RegisterPathPastEnd", Ends::kStatus, EFI_NOT_FOUND, nullptr,
     [](sim::Board& board) { EXPECT_EQ(board.core.FindImage(kImage, true), nullptr); }},
    {RogueSmmIoBufferPastEnd, "SmmIoBufferPastEnd", Ends::kSmmStatus, EFI_INVALID_PARAMETER,
     nullptr, nullptr},
    {RogueSmmIoCountOverflow, "SmmIoCountOverflow", Ends::kSmmStatus, EFI_INVALID_PARAMETER,
     nullptr, nullptr},
    {RogueSmashBoardData, "SmashBoardData", Ends::kStatus, EFI_SUCCESS, nullptr, nullptr},
    {RogueFillArena, "FillArena", Ends::kStatus, EFI_SUCCESS, nullptr, nullptr},
};

// The devices the account names a register of that it could not read, in any section.
std::vector<std::string> UnreadDevices(const boardsim::Account& account) {
  std::vector<std::string> devices;
  for (const boardsim::Section& s : account.sections) {
    for (const boardsim::Change& c : s.changes) {
      if (!c.after && std::find(devices.begin(), devices.end(), c.device) == devices.end()) {
        devices.push_back(c.device);
      }
    }
  }
  std::sort(devices.begin(), devices.end());
  return devices;
}

class RogueServicesTest : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    board_ = sim::MakeDefaultBoard();
    board_->core.UseRealImages(RogueFirmware::Dir());
    ROGUE_CASE c{};
    c.Kind = GetParam().kind;
    c.ArenaBase = sim::Arena::kBase;
    c.ArenaEnd = kArenaEnd;
    std::vector<uint8_t> data(sizeof(c));
    std::memcpy(data.data(), &c, sizeof(c));
    board_->core.Variables().Put(u"RogueCase", ROGUE_CASE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                 std::move(data));
    std::fill(Tail(), Tail() + kTailSize, kTailByte);
  }

  std::unique_ptr<sim::Board> board_;
};

TEST_P(RogueServicesTest, EndsAsTheImagesResultAndTheAccountRenders) {
  const Case& c = GetParam();
  sim::Board& board = *board_;
  const bool smm = c.ends == Ends::kSmmStatus;
  board.core.DispatchDriver(smm ? kSmmImage : kImage,
                            smm ? sim::ImageKind::kSmmDriver : sim::ImageKind::kDxeDriver);
  const sim::LoadedImage* ran = board.core.FindImage(smm ? kSmmImage : kImage, smm);
  ASSERT_NE(ran, nullptr);
  const sim::LoadedImage& image = *ran;
  ASSERT_TRUE(image.entry_ran);
  if (c.ends == Ends::kFault) {
    EXPECT_FALSE(image.entry_outcome.Returned());
    EXPECT_EQ(image.entry_status, EFI_ABORTED);
  } else {
    EXPECT_TRUE(image.entry_outcome.Returned()) << image.entry_outcome.Describe();
    EXPECT_EQ(sim::StatusName(image.entry_status), sim::StatusName(c.status));
  }
  if (c.kind != RogueFillArena) {
    EXPECT_TRUE(TailIntact()) << "the call wrote the last bytes of shared memory";
  }
  std::vector<std::string> notes;
  for (const sim::TraceEvent& e : sim::testing::EventsOf(board.trace, sim::TraceKind::kNote)) {
    if (c.note != nullptr && e.name == c.note) {
      notes.emplace_back(e.text);
    }
  }
  EXPECT_EQ(notes.size(), c.note != nullptr ? 1u : 0u);
  if (c.check) {
    c.check(board);
  }

  // The board's own life on what the image left: the account of every module and event renders
  // in each form.
  const boardsim::Account account = boardsim::Simulate(
      board, boardsim::ParseEvents(boardsim::DefaultEventScript(), "default"), {});
  EXPECT_FALSE(account.sections.empty());
  EXPECT_FALSE(boardsim::RenderText(account, {}).empty());
  EXPECT_NO_THROW(static_cast<void>(nlohmann::json::parse(boardsim::RenderJson(account, {}))));
  EXPECT_NO_THROW(static_cast<void>(nlohmann::json::parse(boardsim::RenderTimeline(account, {}))));

  // The board data areas the image sent elsewhere are named as not read; the one it left alone
  // is read as ever.
  const std::vector<std::string> unread = UnreadDevices(account);
  if (c.kind == RogueSmashBoardData || c.kind == RogueFillArena) {
    EXPECT_EQ(unread, (std::vector<std::string>{"board data 0", "board data 1", "board data 2"}));
  } else {
    EXPECT_TRUE(unread.empty()) << fmt::format("{}", fmt::join(unread, ", "));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RogueServicesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
