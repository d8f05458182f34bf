// The real back-end keeps one emulator per processor mode for the process, with the code it has
// translated, from board to board. A board must find it as a fresh one: every account equals the
// one the boardsim program gives for the same board and script in a process of its own (a fresh
// emulator), whatever ran before it on the kept one.
#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define PLATFORM_COUNTS_ALLOCATIONS 1
#endif
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "run.h"
#include "sim/board/board.h"
#include "sim/board/board_file.h"
#include "sim/cpu/cpu.h"
#include "support/boardsim_program.h"

namespace {

struct Life {
  std::string board; // a board file, or empty for the built-in board
  std::string script;
  std::vector<std::string> only;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One life on the real images in this process, its account as `boardsim --json --trace` prints it.
std::string LiveHere(const Life& life, bool trace = true) {
  std::unique_ptr<sim::Board> board =
      life.board.empty() ? sim::MakeDefaultBoard()
                         : sim::MakeBoardFromJson(ReadFile(life.board), life.board);
  board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  const boardsim::Account account = boardsim::Simulate(
      *board, boardsim::ParseEvents(life.script, "test"),
      {.trace = trace,
       .volume = life.only.empty() ? std::vector<std::string>{} : sim::VolumeFor(life.only)});
  return boardsim::RenderJson(account, {.trace = trace});
}

// The same life in a process of its own.
std::string LiveAlone(const Life& life) {
  std::string arguments = "--images real --json --trace";
  if (!life.board.empty()) {
    arguments += " --board " + life.board;
  }
  for (const std::string& name : life.only) {
    arguments += " --only " + name;
  }
  std::istringstream script(life.script);
  for (std::string event; std::getline(script, event);) {
    arguments += " -e '" + event + "'";
  }
  const sim::testing::ProgramResult result = sim::testing::Boardsim(arguments);
  EXPECT_EQ(result.status, 0) << result.out;
  return result.out;
}

TEST(EngineResetTest, EveryBoardOnTheKeptEmulatorGetsAFreshOnesAccount) {
  const std::string no_ec = std::string(PLATFORM_DOCS_DIR) + "/examples/no-ec-board.json";
  // Different boards, volumes and scripts in turn: the flash, the images' places and bytes, the
  // MMIO windows and the code run all differ from one to the next.
  const std::vector<Life> lives = {
      {"", "lan-pme on\nsleep 3\nresume\nrestore\nbattery 1", {}},
      {no_ec, "lan-wake\nsleep 5\npolicy", {}},
      {"", "restore\nsleep 4", {"CardReaderSmm"}},
      {"", "battery 0\ndevice-flag\ns3", {}},
  };
  std::vector<std::string> first;
  for (const Life& life : lives) {
    first.push_back(LiveHere(life));
    EXPECT_EQ(first.back(), LiveAlone(life))
        << "board " << life.board << ", script " << life.script;
  }
  // A thousand lives more, then each again: nothing of them is left.
  for (int i = 0; i < 1000; ++i) {
    LiveHere(lives[i % lives.size()], false);
  }
  for (size_t i = 0; i < lives.size(); ++i) {
    EXPECT_EQ(LiveHere(lives[i]), first[i]) << "life " << i << " after a thousand others";
  }
}

// The shipped code's edges as a fuzzer follows them: the same life counts the same edges on any
// board after any other, a life that takes other paths counts others, and nothing is counted once
// the count is stopped.
TEST(EngineResetTest, EdgesOfTheShippedCodeAreCountedPerPath) {
  static std::array<uint8_t, 1 << 16> counters;
  const auto edges = [](const Life& life) {
    counters.fill(0);
    LiveHere(life, false);
    return counters;
  };
  const Life armed{"", "lan-pme on\nsleep 3", {"LanSleepSmm"}};
  const Life not_armed{"", "lan-pme off\nsleep 3", {"LanSleepSmm"}};
  sim::Cpu::CountEdges(counters);
  const auto first = edges(armed);
  const auto other = edges(not_armed);
  LiveHere({"", "battery 1\nrestore", {}}, false);
  const auto again = edges(armed);
  sim::Cpu::CountEdges({});
  const auto stopped = edges(armed);

  const auto reached = [](const std::array<uint8_t, 1 << 16>& c) {
    return std::count_if(c.begin(), c.end(), [](uint8_t n) { return n != 0; });
  };
  EXPECT_GT(reached(first), 100);
  EXPECT_EQ(again, first) << "the same life counted other edges after other boards";
  EXPECT_NE(other, first) << "a handler path that differs counted the same edges";
  EXPECT_EQ(reached(stopped), 0);
}

#ifdef PLATFORM_COUNTS_ALLOCATIONS
// Allocations and frees while counting: a life on the kept emulator, once its code is translated,
// must free all it allocates. What it keeps grows with every life, and a fuzzer that finds more
// allocations than frees after an input looks for a leak after every one.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> frees{0};

TEST(EngineResetTest, ALifeOnTheKeptEmulatorFreesAllItAllocates) {
  const std::vector<Life> lives = {
      {"", "lan-pme on\nsleep 3\nresume\nrestore\nbattery 1\ns3", {}},
      {"", "sleep 5\npolicy", {"LanSleepSmm"}},
      {"", "restore", {"CardReaderSmm"}},
  };
  ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(
                [](const volatile void*, size_t) {
                  if (counting) {
                    ++allocations;
                  }
                },
                [](const volatile void*) {
                  if (counting) {
                    ++frees;
                  }
                }),
            1);
  for (const Life& life : lives) {
    LiveHere(life);
    LiveHere(life);
    allocations = 0;
    frees = 0;
    counting = true;
    LiveHere(life);
    counting = false;
    EXPECT_EQ(allocations.load(), frees.load()) << "script " << life.script;
  }
}
#endif

} // namespace
