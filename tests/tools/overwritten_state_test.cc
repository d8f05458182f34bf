// The account over state a wrong module left behind: protocols installed with an interface the
// board cannot read (a NULL interface is allowed by UEFI; a pointer to nowhere is the module's
// fault) and board data pointers sent elsewhere. Every event that would call or write through
// them says so, on both back-ends, instead of reading through the pointer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "protocols/battery_id.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"
#include "run.h"
#include "sim/board/board.h"

namespace boardsim {
namespace {

// The 1-based number of the first line of a module's source file that holds `text`, or 0.
int LineOf(const std::string& file, const std::string& text) {
  std::ifstream in(std::string(PLATFORM_MODULES_DIR) + "/" + file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find(text) != std::string::npos) {
      return number;
    }
  }
  return 0;
}

// A guest address nothing is mapped at.
constexpr uintptr_t kNowhere = 0x12345000;

struct Installed {
  const char* event;
  const EFI_GUID* guid;
  const char* protocol;
};

TEST(OverwrittenStateTest, EventsNameInterfacesAndBoardDataTheBoardCannotRead) {
  const Installed installed[] = {
      {"sleep 3", &LAN_SLEEP_PROTOCOL_GUID, "LAN_SLEEP_PROTOCOL"},
      {"restore", &CARD_READER_RESTORE_PROTOCOL_GUID, "CARD_READER_RESTORE_PROTOCOL"},
      {"battery 0", &BATTERY_ID_PROTOCOL_GUID, "BATTERY_ID_PROTOCOL"},
      {"device-flag", &DEVICE_FLAG_PROTOCOL_GUID, "DEVICE_FLAG_PROTOCOL"},
  };
  for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
    // On the host back-end an interface lies in the module's own image: only NULL is refused
    // there. The real back-end also refuses a pointer into memory the board does not share.
    for (const uintptr_t interface : {uintptr_t{0}, kNowhere}) {
      if (backend == sim::Backend::kHost && interface != 0) {
        continue;
      }
      SCOPED_TRACE(fmt::format("{} back-end, interface 0x{:X}",
                               backend == sim::Backend::kHost ? "host" : "real", interface));
      std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
      if (backend == sim::Backend::kReal) {
        board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
      }
      // Installed before the platform's modules run: each event finds this interface first.
      for (const Installed& p : installed) {
        EFI_HANDLE handle = nullptr;
        ASSERT_EQ(board->core.Install(&handle, *p.guid, reinterpret_cast<void*>(interface),
                                      "a wrong module"),
                  EFI_SUCCESS);
      }
      // The board data pointer sent elsewhere: the modules that read area 1 then fault, which the
      // real back-end contains (a host image is native code, and would take the simulator down
      // with it).
      const bool smash_board_data = backend == sim::Backend::kReal;
      if (smash_board_data) {
        board->BoardData()->BoardDataArea1 = reinterpret_cast<BOARD_DATA_AREA1*>(interface);
      }
      std::string script;
      for (const Installed& p : installed) {
        script += std::string(p.event) + "\n";
      }
      script += "board-data 1 0x10 0x5A\ns3\n";
      const Account account = Simulate(*board, ParseEvents(script, "test"), {});

      for (const Installed& p : installed) {
        const auto section = std::find_if(account.sections.begin(), account.sections.end(),
                                          [&](const Section& s) { return s.title == p.event; });
        ASSERT_NE(section, account.sections.end()) << p.event;
        EXPECT_EQ(section->what,
                  fmt::format("{} is installed by a wrong module with an interface at 0x{:X} that "
                              "the board cannot read: nothing to call",
                              p.protocol, interface));
      }
      const Section& board_data = account.sections[account.sections.size() - 2];
      ASSERT_EQ(board_data.title, "board-data 1 0x10 0x5A");
      if (smash_board_data) {
        EXPECT_EQ(board_data.notes,
                  std::vector<std::string>{fmt::format(
                      "not written: BOARD_DATA_PROTOCOL gives area 1 at 0x{:X}, outside the "
                      "board's memory",
                      interface)});
      } else {
        EXPECT_EQ(board->BoardDataArea(1)[0x10], 0x5A);
      }
      // The keyboard controller driver's entry reads area 1 and faults there: the account names
      // the source line of that read, as its debug companion gives it.
      if (smash_board_data) {
        const int line = LineOf("kbc_setup_dxe/entry.cc", "= area1->BoardCodeWord;");
        ASSERT_NE(line, 0);
        const std::string fault = fmt::format("[ModuleEntryPoint entry.cc:{}]", line);
        bool named = false;
        for (const Section& s : account.sections) {
          for (const std::string& note : s.notes) {
            named =
                named || (note.starts_with("KbcSetupDxe did not return: fault at KbcSetupDxe+0x") &&
                          note.find(fault) != std::string::npos);
          }
        }
        EXPECT_TRUE(named) << "no note names " << fault << " in\n" << RenderText(account, {});
      }
      EXPECT_FALSE(RenderText(account, {}).empty());
    }
  }
}

} // namespace
} // namespace boardsim
