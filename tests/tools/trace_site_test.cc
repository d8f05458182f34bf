// On the shipped images every access and service call a module makes names the instruction that
// made it and where that lies, as image+offset (an RVA) and, from the image's debug companion,
// function and source line: the port instructions of a DXE driver, and for a service call (the
// SMM CPU I/O service included) the address the call returns to, placed at the call. The host
// images' lines name none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "account.h"
#include "events.h"
#include "run.h"
#include "sim/board/board.h"
#include "sim/firmware/dispatch.h"

namespace {

using json = nlohmann::json;

// Every trace line of the account, as text.
std::vector<std::string> TraceLines(sim::Backend backend, const std::string& module,
                                    const std::string& script) {
  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  if (backend == sim::Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  const boardsim::Account account =
      boardsim::Simulate(*board, boardsim::ParseEvents(script, "test"),
                         {.trace = true, .volume = sim::VolumeFor(std::vector{module})});
  std::vector<std::string> lines;
  const json doc = json::parse(boardsim::RenderJson(account, {.trace = true}));
  for (const json& phase : doc["phases"]) {
    for (const json& section : phase["sections"]) {
      for (const json& line : section["trace"]) {
        lines.push_back(line["text"]);
      }
    }
  }
  return lines;
}

TEST(TraceSiteTest, ModuleAccessesAndServiceCallsNameTheirPlaceOnTheShippedImages) {
  const struct {
    const char* module;
    const char* script;
    const char* kind;     // lines of this kind
    const char* place;    // must end with this place
    const char* function; // a function or file named by at least one of them
  } cases[] = {
      // The SMM driver reaches the ports only through the SMM CPU I/O service.
      {"LanSleepSmm", "sleep 3", "io-write  smm ",
       R"(  @[0-9A-F]+ LanSleepSmm \(SMRAM\)\+0x[0-9A-F]+ \[[^\]]+ \w+\.cc:\d+( in \w+)?\]$)",
       "smm_access.cc"},
      {"LanSleepSmm", "sleep 3", "service ",
       R"(  @[0-9A-F]+ LanSleepSmm( \(SMRAM\))?\+0x[0-9A-F]+ \[[^\]]+ \w+\.(cc|h):\d+( in \w+)?\]$)",
       "SetBoardLanWakeSignal register_ops.cc"},
      // The DXE driver's own IN and OUT, with their text.
      {"CardReaderDxe", "", "io-write  0CF8",
       R"(  @[0-9A-F]+ CardReaderDxe\+0x[0-9A-F]+ \[[^\]]+ \w+\.(cc|h):\d+( in \w+)?\]: out dx, eax$)",
       "PortOut32"},
      // The PEI module runs in place from flash; its offsets are RVAs, as in its image file.
      {"BoardPpiPei", "", "service ",
       R"(  @FFE[0-9A-F]+ BoardPpiPei\+0x[0-9A-F]+ \[[^\]]+ entry\.cc:\d+( in \w+)?\]$)",
       "SelectBoardPpi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.module) + ", " + c.kind);
    const std::regex place(c.place);
    size_t seen = 0;
    size_t named = 0;
    for (const std::string& line : TraceLines(sim::Backend::kReal, c.module, c.script)) {
      if (line.find(c.kind) != std::string::npos) {
        ++seen;
        EXPECT_TRUE(std::regex_search(line, place)) << line;
        named += line.find(c.function) != std::string::npos;
      }
    }
    EXPECT_GT(seen, 0u);
    EXPECT_GT(named, 0u) << "no line names " << c.function;
    for (const std::string& line : TraceLines(sim::Backend::kHost, c.module, c.script)) {
      EXPECT_EQ(line.find("  @"), std::string::npos) << line;
    }
  }
}

// The instruction and place texts a trace event points at stay as long as the board, whatever
// loads after the access: every module of the default board in turn, an image loaded over code
// that ran before, a board before it on the kept emulator.
TEST(TraceSiteTest, EveryEventOfTheBoardStaysReadableAfterLaterLoads) {
  for (int life = 0; life < 2; ++life) {
    std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
    boardsim::Simulate(*board, boardsim::ParseEvents(life == 0 ? "sleep 3" : "restore", "test"),
                       {.trace = true,
                        .volume = sim::VolumeFor(std::vector<std::string>{
                            life == 0 ? "LanSleepSmm" : "CardReaderSmm"})});
    size_t placed = 0;
    for (const sim::TraceEvent& e : board->trace.Events()) {
      const std::string line = sim::Trace::Format(e);
      if (e.instruction != nullptr) {
        EXPECT_NE(line.find(std::string(": ") + e.instruction), std::string::npos) << line;
      }
      placed += e.where != nullptr;
    }
    EXPECT_GT(placed, 0u);
  }
}

} // namespace
