// boardsim: event scripts, the account a run gives (text, JSON and timeline holding the same
// facts), boards that differ in one knob, and the program's command line and exit statuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "account.h"
#include "events.h"
#include "pi/firmware_volume.h"
#include "run.h"
#include "sim/base/arena.h"
#include "sim/base/names.h"
#include "sim/board/board_file.h"
#include "sim/hw/pci.h"
#include "support/boardsim_program.h"

namespace boardsim {
namespace {

using json = nlohmann::json;

// ---- Event scripts.

TEST(EventScriptTest, ParsesLinesCommentsAndSemicolons) {
  const std::vector<Event> events = ParseEvents(
      "# suspend\nlan-pme on ; sleep 0x3   # armed\n\nsetup 0xE5 1\nboard-data 2 0x147 0\n",
      "s.events");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, EventKind::kLanPme);
  EXPECT_EQ(events[0].a, 1u);
  EXPECT_EQ(events[1].kind, EventKind::kSleep);
  EXPECT_EQ(events[1].a, 3u);
  EXPECT_EQ(events[2].kind, EventKind::kSetup);
  EXPECT_EQ(events[2].a, 0xE5u);
  EXPECT_EQ(events[2].b, 1u);
  EXPECT_EQ(events[3].kind, EventKind::kBoardData);
  EXPECT_EQ(events[3].b, 0x147u);
  EXPECT_EQ(events[3].text, "board-data 2 0x147 0");
}

TEST(EventScriptTest, RefusesAWrongLineNamingIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"sleep 3\nslep 4\n", "line 2: unknown event \"slep\""},
      {"sleep\n", "line 1: \"sleep\" takes the arguments <type>"},
      {"policy now\n", "\"policy\" takes no argument"},
      {"setup 0xE5 0x100\n", "0x100 is out of range"},
      {"board-data 3 0 0\n", "3 is out of range"},
      {"lan-pme yes\n", "lan-pme takes on or off"},
      {"battery two\n", "\"two\" is not a number"},
  };
  for (const auto& [script, fragment] : cases) {
    SCOPED_TRACE(script);
    try {
      ParseEvents(script, "s.events");
      ADD_FAILURE() << "accepted";
    } catch (const ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("s.events"), std::string::npos) << e.what();
    }
  }
}

TEST(EventScriptTest, TheDefaultScriptParses) {
  const std::vector<Event> events = ParseEvents(DefaultEventScript(), "default");
  std::set<EventKind> kinds;
  for (const Event& e : events) {
    kinds.insert(e.kind);
  }
  for (EventKind k : {EventKind::kSleep, EventKind::kPolicy, EventKind::kRestore,
                      EventKind::kBattery, EventKind::kResume, EventKind::kLanPme}) {
    EXPECT_EQ(kinds.count(k), 1u) << "the default script walks every main path";
  }
}

// ---- Runs and accounts.

Account RunBoard(const json& file, const std::string& script) {
  std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(file.dump(), "test.json");
  return Simulate(*board, ParseEvents(script, "test"), {});
}

json DefaultBoard() {
  return json::parse(sim::DefaultBoardJson());
}

// Each section of the JSON account without its place on the clock, by title: the facts that a
// knob may change.
std::vector<std::pair<std::string, std::string>> Facts(const Account& account) {
  const json doc = json::parse(RenderJson(account, {}));
  std::vector<std::pair<std::string, std::string>> facts;
  for (const json& phase : doc["phases"]) {
    for (json section : phase["sections"]) {
      section.erase("start_ns");
      section.erase("end_ns");
      for (json& entry : section["entries"]) {
        entry.erase("start_ns");
        entry.erase("end_ns");
      }
      // The time an SMI was raised is a place on the clock too.
      for (json& smi : section["smis"]) {
        const std::string text = smi.get<std::string>();
        smi = text.substr(0, text.find(" at "));
      }
      facts.emplace_back(section["title"].get<std::string>(), section.dump());
    }
  }
  return facts;
}

struct Knob {
  const char* what;
  std::function<void(json&)> change;
  std::set<std::string> differing; // the sections whose facts differ, and only those
};

TEST(BoardsimRunTest, BoardsThatDifferInOneKnobDifferInExactlyTheSectionsItReaches) {
  const std::string script = DefaultEventScript();
  const auto base = Facts(RunBoard(DefaultBoard(), script));
  const Knob knobs[] = {
      // The LAN manager's entry leaves the controller switched off; the driver's PME-enable
      // write then meets another PMCSR, and every LAN handler takes its disabled path.
      {"LAN disabled in Setup",
       [](json& f) {
         f["variables"][0]["bytes"].push_back({{"offset", "0xFF"}, {"value", 1}});
       },
       {"LanSleepSmm", "lan-pme on", "sleep 3", "policy", "sleep 5"}},
      // The card-reader SMM entry switches the port off and records two boot-script entries;
      // the LAN sleep entries' root-port writes no longer reach 0:28.6; the resume replays the
      // script and the restore switches the port on and off around its writes.
      {"card reader switched off in the board data",
       [](json& f) { f["board_data"]["CardReaderEnable"] = 0; },
       {"CardReaderSmm", "sleep 3", "resume", "restore", "sleep 5"}},
      // The scan (run by the first query) finds battery 2 matching too; only the answers for
      // "any" and for battery 2 can change.
      {"battery 2 carries the reference identification",
       [](json& f) {
         f["ec"]["batteries"][1] = {
             {"present", true}, {"identification", "CP999999-01"}, {"marker", "0xF0"}};
       },
       {"battery 0", "battery 2"}},
      {"stuck keyboard controller",
       [](json& f) { f["keyboard_controller"]["stuck"] = true; },
       {"KbcSetupDxe"}},
  };
  for (const Knob& knob : knobs) {
    SCOPED_TRACE(knob.what);
    json file = DefaultBoard();
    knob.change(file);
    const auto changed = Facts(RunBoard(file, script));
    ASSERT_EQ(changed.size(), base.size());
    std::set<std::string> differing;
    for (size_t i = 0; i < base.size(); ++i) {
      ASSERT_EQ(changed[i].first, base[i].first);
      if (changed[i].second != base[i].second) {
        differing.insert(base[i].first);
      }
    }
    EXPECT_EQ(differing, knob.differing);
  }
}

TEST(BoardsimRunTest, ShowsWhatAKnobDoesInTheSectionItReaches) {
  json file = DefaultBoard();
  file["keyboard_controller"]["stuck"] = true;
  const Account stuck = RunBoard(file, "");
  const Account normal = RunBoard(DefaultBoard(), "");
  auto kbc = [](const Account& a) {
    for (const Section& s : a.sections) {
      if (s.title == "KbcSetupDxe") {
        return s;
      }
    }
    return Section{};
  };
  EXPECT_EQ(kbc(normal).entries.at(0).status, "EFI_SUCCESS");
  EXPECT_EQ(kbc(normal).smis.size(), 1u);
  EXPECT_EQ(kbc(stuck).entries.at(0).status, "EFI_DEVICE_ERROR")
      << "a controller that never empties its buffer fails the entry, reported not fatal";
  EXPECT_TRUE(kbc(stuck).keyboard_controller.empty() ||
              kbc(stuck).keyboard_controller.front().find("(lost)") != std::string::npos);
}

TEST(BoardsimAccountTest, TextJsonAndTimelineHoldTheSameFacts) {
  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  const Account account =
      Simulate(*board, ParseEvents(DefaultEventScript(), "default"), {.trace = true});
  const RenderOptions options{true, ""};
  const std::string text = RenderText(account, options);
  const json doc = json::parse(RenderJson(account, options));
  const json timeline = json::parse(RenderTimeline(account, options));

  std::map<std::string, const json*> timeline_by_name;
  for (const json& e : timeline["traceEvents"]) {
    if (e["ph"] == "X") {
      timeline_by_name[e["name"].get<std::string>()] = &e;
    }
  }
  size_t sections = 0;
  for (const json& phase : doc["phases"]) {
    EXPECT_NE(text.find("\n" + phase["name"].get<std::string>() + "\n"), std::string::npos);
    for (const json& s : phase["sections"]) {
      ++sections;
      const std::string title = s["title"];
      EXPECT_NE(text.find("  " + title), std::string::npos) << title;
      for (const json& e : s["entries"]) {
        const std::string image = e["image"];
        EXPECT_NE(
            text.find(fmt::format("entry {} returned {}", image, e["status"].get<std::string>())),
            std::string::npos)
            << image;
        ASSERT_EQ(timeline_by_name.count(image + " entry"), 1u) << image;
        const json& t = *timeline_by_name[image + " entry"];
        EXPECT_DOUBLE_EQ(t["ts"].get<double>(), e["start_ns"].get<double>() / 1000.0);
        EXPECT_EQ(t["args"]["accesses"], e["accesses"]);
        EXPECT_EQ(t["args"]["status"], e["status"]);
      }
      if (s["entries"].empty()) {
        ASSERT_EQ(timeline_by_name.count(title), 1u) << title;
        EXPECT_EQ((*timeline_by_name[title])["args"]["accesses"], s["accesses"]);
      }
      for (const json& c : s["changes"]) {
        EXPECT_NE(text.find(c["device"].get<std::string>() + " " + c["label"].get<std::string>()),
                  std::string::npos);
        for (const json& d : c["decoded"]) {
          EXPECT_NE(text.find(d.get<std::string>()), std::string::npos);
        }
      }
      for (const char* list : {"installed", "hobs", "variables", "smis", "boot_script", "notes"}) {
        for (const json& item : s[list]) {
          EXPECT_NE(text.find(item.get<std::string>()), std::string::npos) << item;
        }
      }
      for (const json& t : s["trace"]) {
        EXPECT_NE(text.find(t["text"].get<std::string>()), std::string::npos);
      }
    }
  }
  EXPECT_EQ(sections, account.sections.size());
  EXPECT_EQ(doc["summary"]["trace_events"], account.trace_events);
}

TEST(BoardsimAccountTest, TheArmedSleepEntryShowsItsRegisterChangesDecoded) {
  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  const Account account = Simulate(*board, ParseEvents("lan-pme on\nsleep 3", "t"), {});
  const Section& sleep = account.sections.back();
  ASSERT_EQ(sleep.title, "sleep 3");
  EXPECT_EQ(sleep.module, "LanSleepSmm");
  std::set<std::string> decoded;
  for (const Change& c : sleep.changes) {
    decoded.insert(c.decoded.begin(), c.decoded.end());
  }
  // The armed tail: the controller's wake bit, the board's wake line in the EC's register file.
  EXPECT_EQ(decoded.count("WAKECTL.WAKE_EN 0 -> 1"), 1u);
  EXPECT_EQ(decoded.count("LAN_WAKE.LAN_WAKE_EN 0 -> 1"), 1u);
  EXPECT_GT(sleep.accesses, 0u);
}

// JSON gives a runtime event's result as fields: the event, its arguments, what came back.
TEST(BoardsimAccountTest, JsonResultsAreStructured) {
  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  const Account account =
      Simulate(*board, ParseEvents("battery 0\nrestore\nlan-pme on\nsetup 0xE5 1\ns3", "t"), {});
  const json doc = json::parse(RenderJson(account, {}));
  std::vector<json> results;
  for (const json& phase : doc["phases"]) {
    for (const json& s : phase["sections"]) {
      results.push_back(s["result"]);
    }
  }
  ASSERT_GE(results.size(), 5u);
  const std::vector<json> runtime(results.end() - 5, results.end());
  EXPECT_EQ(runtime[0], json::parse(R"({"event": "battery", "type": 0, "answer": 1})"));
  EXPECT_EQ(runtime[1], json::parse(R"({"event": "restore", "status": "EFI_SUCCESS"})"));
  EXPECT_EQ(runtime[2], json::parse(R"({"event": "lan-pme", "pme": "on"})"));
  EXPECT_EQ(runtime[3], json::parse(R"({"event": "setup", "offset": 229, "value": 1})"));
  EXPECT_EQ(runtime[4], json::parse(R"({"event": "s3", "lost": 0})"));
  EXPECT_TRUE(results.front().is_null()) << "a dispatch has no result";
}

// The values the account gives a program beside its words: every changed configuration register
// names its function's place and its offset, and the last change of each register ends at what
// the board holds now there; a board data field and a board signal give their offset and number;
// every module call a runtime event made says how it ended and what it returned.
TEST(BoardsimAccountTest, ChangesAndCallsCarryTheirValues) {
  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  const Account account = Simulate(*board, ParseEvents(DefaultEventScript(), "default"), {});
  std::set<std::string> pci_names;
  for (const auto& [location, f] : board->hw.pci.Attached()) {
    if (f == nullptr) {
      continue;
    }
    pci_names.insert(f->Name());
    if (const sim::PciBridge* bridge = f->AsBridge()) {
      for (const auto& child : bridge->Children()) {
        pci_names.insert(child.second->Name());
      }
    }
  }
  std::set<std::pair<std::string, std::string>> seen; // registers whose last change is checked
  size_t config = 0;
  size_t board_data = 0;
  size_t signals = 0;
  for (auto s = account.sections.rbegin(); s != account.sections.rend(); ++s) {
    for (const Change& c : s->changes) {
      SCOPED_TRACE(fmt::format("{}: {} {}", s->title, c.device, c.reg));
      const bool last = seen.emplace(c.device, c.reg).second;
      if (pci_names.count(c.device) != 0 && c.reg != "answers configuration cycles") {
        ASSERT_TRUE(c.pci && c.offset);
        const sim::PciFunction* f = board->hw.pci.Route(c.pci->bus, c.pci->device, c.pci->function);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Name(), c.device);
        EXPECT_EQ(c.reg.substr(0, 4), fmt::format("[{:02X}]", *c.offset));
        if (last && c.after) {
          EXPECT_EQ(f->Config().Get(*c.offset, 4), *c.after);
          ++config;
        }
      } else if (c.device.starts_with("board data ")) {
        ASSERT_TRUE(c.offset && !c.pci);
        const unsigned area = c.device.back() - '0';
        uint32_t now = 0;
        std::memcpy(&now, board->BoardDataArea(area) + *c.offset, c.bits / 8);
        if (last && c.after) {
          EXPECT_EQ(now, *c.after);
          ++board_data;
        }
      } else if (c.device == "board signal") {
        ASSERT_TRUE(c.offset && !c.pci);
        if (last) {
          ASSERT_TRUE(c.after);
          EXPECT_EQ(board->board_signal->Levels().at(*c.offset), *c.after);
          ++signals;
        }
      } else {
        EXPECT_FALSE(c.pci);
      }
    }
  }
  EXPECT_GT(config, 0u);
  EXPECT_GT(board_data, 0u);
  EXPECT_GT(signals, 0u);

  const auto by_title = [&account](const std::string& title) {
    return std::find_if(account.sections.begin(), account.sections.end(),
                        [&title](const Section& s) { return s.title == title; });
  };
  constexpr auto kReturned = sim::CallOutcome::End::kReturned;
  const struct {
    const char* title;
    std::vector<ModuleCall> calls;
  } expected[] = {
      {"sleep 3", {{"PrepareForSleep", kReturned, std::nullopt}}},
      {"policy", {{"ApplyPowerPolicy", kReturned, std::nullopt}}},
      {"restore", {{"Restore", kReturned, EFI_SUCCESS}}},
      {"battery 0", {{"QueryBatteryMatch", kReturned, 1}}},
  };
  for (const auto& e : expected) {
    const auto s = by_title(e.title);
    ASSERT_NE(s, account.sections.end()) << e.title;
    EXPECT_EQ(s->module_calls, e.calls) << e.title;
  }
  for (const Section& s : account.sections) {
    for (const EntryRun& entry : s.entries) {
      EXPECT_EQ(entry.end, kReturned) << entry.image;
    }
  }
}

TEST(BoardsimAccountTest, ModuleNarrowsEveryForm) {
  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  const Account account = Simulate(*board, ParseEvents(DefaultEventScript(), "default"), {});
  const RenderOptions options{false, "CardReaderSmm"};
  const json doc = json::parse(RenderJson(account, options));
  size_t shown = 0;
  for (const json& phase : doc["phases"]) {
    for (const json& s : phase["sections"]) {
      EXPECT_EQ(s["module"], "CardReaderSmm") << s["title"];
      ++shown;
    }
  }
  EXPECT_EQ(shown, 2u) << "its dispatch and the restore";
  const std::string text = RenderText(account, options);
  EXPECT_EQ(text.find("KbcSetupDxe"), std::string::npos);
  EXPECT_NE(text.find("restore"), std::string::npos);
  const json timeline = json::parse(RenderTimeline(account, options));
  for (const json& e : timeline["traceEvents"]) {
    if (e["ph"] == "X") {
      const std::string name = e["name"];
      EXPECT_TRUE(name == "restore" || name.find("CardReaderSmm") != std::string::npos) << name;
    }
  }
}

// ---- The program.

using Result = sim::testing::ProgramResult;
using sim::testing::Boardsim;

std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(BoardsimProgramTest, ExitStatusesAndMessages) {
  const std::string bad_board = WriteTemp("bad-board.json", R"({"ec": {"revison": 3}})");
  const std::string bad_script = WriteTemp("bad.events", "sleep 3\nslep 4\n");
  const struct {
    std::string arguments;
    int status;
    const char* output;
  } cases[] = {
      {"--board " + bad_board, 2, "ec.revison: unknown field"},
      {"--board /nonexistent/board.json", 2,
       "cannot read the board file /nonexistent/board.json: No such file or directory"},
      {"--events " + bad_script, 3, "line 2: unknown event \"slep\""},
      // An -e is named as written, not as a line of a script.
      {"-e 'sleep'", 3, "boardsim: -e 'sleep': \"sleep\" takes the arguments <type>"},
      {"-e policy -e 'sleep 3; slep 4'", 3, "boardsim: -e 'sleep 3; slep 4': unknown event"},
      {"--module NoSuchModule", 1, "NoSuchModule"},
      {"--frobnicate", 1, "boardsim: The following argument was not expected: --frobnicate"},
      {"--dispatch sometimes", 1, "sometimes"},
      {"--only CardReaderSmm,NoSuchModule", 1, "NoSuchModule"},
      // An empty list or name is refused as it is, and the option after it stays an option.
      {"--only , --trace", 1, "boardsim: --only ',': an empty module name"},
      {"--only CardReaderSmm, -e policy", 1, "--only 'CardReaderSmm,': an empty module name"},
      {"--only '' -e policy", 1, "--only '': an empty module name"},
      {"--only --trace -e policy", 1, "--only wants module names, not the option --trace"},
      {"--help", 0, "Exit status"},
      {"--help", 0, "6 the firmware volume of --images real is not a readable volume"},
      // The comparison of the two back-ends: one verdict line, or a refusal of what takes one.
      {"--images both -e 'sleep 3'", 0, "The host images and the shipped images agree: "},
      {"--images both --json", 1,
       "boardsim: --images both compares two accounts: --json takes one back-end"},
      {"--images both --image-dir /tmp", 1, "--image-dir takes one back-end"},
      {"--image-dir /nonexistent -e policy", 4, "no module image was found"},
      {"--images real --image-dir /nonexistent", 4, "cannot read the firmware volume"},
      {"--images emulated", 1, "emulated"},
      // Checked before the run: nothing runs for a timeline that cannot be written.
      {"--timeline /nonexistent/dir/t.json", 5,
       "boardsim: cannot write the timeline file /nonexistent/dir/t.json: No such file or "
       "directory"},
      {"--images real --coverage /nonexistent/dir/c.info", 5,
       "boardsim: cannot write the coverage file /nonexistent/dir/c.info"},
      // The debugger and the coverage file are the shipped code's.
      {"--gdb 0", 1, "boardsim: --gdb debugs the shipped code: it needs --images real"},
      {"--coverage c.info", 1,
       "boardsim: --coverage counts the shipped code: it needs --images real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Result r = Boardsim(c.arguments);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out.rfind("boardsim: ", 0), 0u) << "every error names the program: " << r.out;
      EXPECT_EQ(r.out.find("\nPEI\n"), std::string::npos) << "and nothing ran";
    }
  }
  // The examples --help gives name files that exist.
  const std::string help = Boardsim("--help").out;
  const std::regex example("docs/examples/[A-Za-z0-9._-]+");
  size_t examples = 0;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), example);
       it != std::sregex_iterator(); ++it, ++examples) {
    const std::string path = std::string(PLATFORM_DOCS_DIR) + "/.." + "/" + it->str();
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << it->str();
  }
  EXPECT_GT(examples, 0u);
}

// Hostile input: every one ends with a clear message and its exit status, never a crash, a
// hang or a message the size of the input.
TEST(BoardsimProgramTest, HostileInputsGetAClearMessage) {
  const std::string deep = WriteTemp("deep.json", "{\"name\": " + std::string(10000, '[') +
                                                      std::string(10000, ']') + "}");
  const std::string huge_number = WriteTemp("huge-number.json", R"({"board_index": 1e400})");
  const std::string long_text =
      WriteTemp("long-text.json", R"({"board_index": ")" + std::string(100000, '7') + "x\"}");
  const std::string long_latency =
      WriteTemp("long-latency.json", R"({"ec": {"accept_us": 9223372036854775808}})");
  const std::string fifo = ::testing::TempDir() + "board.fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string images = ::testing::TempDir() + "truncated-images";
  std::filesystem::remove_all(images);
  std::filesystem::copy(PLATFORM_HOST_IMAGE_DIR, images);
  std::filesystem::resize_file(images + "/LanSleepSmm.so", 3000);
  const struct {
    std::string arguments;
    int status;
    const char* output;
  } cases[] = {
      {"--board " + deep, 2, "nested deeper than 32 levels"},
      {"--board " + huge_number, 2, "not valid JSON: number overflow parsing '1e400'"},
      {"--board " + long_text, 2,
       "\"7777777777777777777777777777777777777777... (100001 characters)\" is not a number"},
      {"--board " + long_latency, 2, "ec.accept_us: 0x8000000000000000 is out of range"},
      {"--board /dev/zero", 2, "/dev/zero: it is not a regular file"},
      {"--board " + fifo, 2, "board.fifo: it is not a regular file"},
      {"--events " + ::testing::TempDir(), 3, "it is a directory"},
      {"--image-dir " + images + " -e policy", 0,
       "LanSleepSmm was not loaded: cannot load host image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Result r = Boardsim(c.arguments);
    EXPECT_EQ(r.status, c.status) << sim::Excerpt(r.out, 2000);
    EXPECT_NE(r.out.find(c.output), std::string::npos) << sim::Excerpt(r.out, 2000);
    if (c.status != 0) {
      EXPECT_LT(r.out.size(), 1000u);
    }
  }
  std::remove(fifo.c_str());
}

// The firmware volume the real images come from is read as boardsim's other inputs are: a
// directory or a FIFO in its place is refused before a byte is read, and a damaged volume gets
// the volume reader's own reason, with exit status 6, before anything runs.
TEST(BoardsimProgramTest, AFirmwareVolumeThatCannotBeReadIsRefused) {
  const std::string volume_name = "platform-modules.fv";
  std::ifstream in(std::string(PLATFORM_FIRMWARE_DIR) + "/" + volume_name, std::ios::binary);
  const std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), {});
  const pi::VolumeReadResult read = pi::ReadVolume(good);
  ASSERT_EQ(read.error, "");
  ASSERT_FALSE(read.volume.files.empty());
  ASSERT_FALSE(read.volume.files[0].sections.empty());
  // The size fields of the first file that is not a pad file, and of its first section.
  const size_t file_size = read.volume.files[0].offset + offsetof(pi::FfsFileHeader, Size);
  const size_t section_size =
      read.volume.files[0].sections[0].offset - sizeof(pi::CommonSectionHeader);
  auto size24 = [](size_t at, uint32_t size) {
    return [at, size](std::vector<uint8_t>& v) {
      for (size_t i = 0; i < 3; ++i) {
        v[at + i] = static_cast<uint8_t>(size >> (8 * i));
      }
    };
  };
  constexpr uint32_t kLargestSize24 = 0xFFFFFF;
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage; // nullptr: not a file at all
    const char* fifo_or_directory;
    const char* output;
  } cases[] = {
      {"a directory", nullptr, "directory", "it is a directory"},
      {"a FIFO", nullptr, "fifo", "it is not a regular file"},
      {"no signature",
       [](std::vector<uint8_t>& v) { v[offsetof(pi::FirmwareVolumeHeader, Signature)] ^= 0xFF; },
       nullptr, "is damaged: no firmware volume signature"},
      {"truncated", [](std::vector<uint8_t>& v) { v.resize(v.size() / 2); }, nullptr,
       "is damaged: volume length 0x10000"},
      {"a file of size 0", size24(file_size, 0), nullptr, "has size 0x0, which does not fit"},
      {"a file of size 0xFFFFFF", size24(file_size, kLargestSize24), nullptr,
       "has size 0xffffff, which does not fit"},
      {"a section of size 0", size24(section_size, 0), nullptr,
       "has size 0x0, which does not fit its file"},
      {"a section of size 0xFFFFFF", size24(section_size, kLargestSize24), nullptr,
       "has size 0xffffff, which does not fit its file"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / fmt::format("volume-{}", n++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::create_directory_symlink(std::string(PLATFORM_FIRMWARE_DIR) + "/X64",
                                              dir / "X64");
    const std::filesystem::path volume = dir / volume_name;
    if (c.damage == nullptr) {
      if (std::string_view(c.fifo_or_directory) == "fifo") {
        ASSERT_EQ(mkfifo(volume.c_str(), 0600), 0);
      } else {
        std::filesystem::create_directory(volume);
      }
    } else {
      std::vector<uint8_t> bytes = good;
      c.damage(bytes);
      std::ofstream(volume, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
    const Result r = Boardsim("--images real --image-dir " + dir.string() + " -e policy");
    EXPECT_EQ(r.status, 6) << sim::Excerpt(r.out, 2000);
    EXPECT_EQ(r.out.rfind("boardsim: ", 0), 0u) << sim::Excerpt(r.out, 2000);
    EXPECT_NE(r.out.find(volume.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << sim::Excerpt(r.out, 2000);
    EXPECT_EQ(r.out.find("\nPEI\n"), std::string::npos) << "nothing ran";
    std::filesystem::remove_all(dir);
  }
}

// A board whose device window lies on memory the simulator fixes is refused before anything
// runs, naming the field and the range.
TEST(BoardsimProgramTest, ABoardWindowOverTheSimulatorsMemoryIsRefused) {
  json file = DefaultBoard();
  file["chipset_config"]["base"] = fmt::format("0x{:X}", sim::Arena::kBase);
  const std::string board = WriteTemp("window-on-arena.json", file.dump());
  const std::string refusal = "chipset_config.base: the window 0x40000000-0x40003FFF overlaps the "
                              "simulator's arena at 0x40000000-0x40FFFFFF";
  for (const char* images : {"host", "real"}) {
    SCOPED_TRACE(images);
    const Result r = Boardsim(fmt::format("--board {} --images {} -e policy", board, images));
    EXPECT_EQ(r.status, 2) << sim::Excerpt(r.out, 2000);
    EXPECT_NE(r.out.find(refusal), std::string::npos) << sim::Excerpt(r.out, 2000);
  }
  // The board-file guide quotes the message as boardsim gives it.
  std::ifstream in(std::string(PLATFORM_DOCS_DIR) + "/board-file.md");
  const std::string guide = std::regex_replace(std::string(std::istreambuf_iterator<char>(in), {}),
                                               std::regex("\n +"), " ");
  EXPECT_NE(guide.find("`" + refusal + "`"), std::string::npos);
}

// A bridge may give its secondary side any bus number: the LAN controller behind bus 20 answers.
TEST(BoardsimProgramTest, DevicesBehindHighBusNumbersAnswer) {
  const std::string board = WriteTemp("high-bus.json", R"({
    "pci": {"root_ports": [{"function": 3, "device_id": "0x1C16", "bus": 20}]},
    "lan": {"root_port": 3}})");
  const Result r = Boardsim("--board " + board + " -e policy");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  20:0.0 LAN 8086:10D3\n"), std::string::npos) << r.out;
}

// The shipped images on the CPU emulator give the account of the host images: the same entries,
// results, register changes and virtual times, and access for access the same trace, whose real
// lines also carry the instruction ("  @4001264C out dx, eax").
struct SectionValues {
  std::vector<ModuleCall> calls;
  std::vector<sim::CallOutcome::End> entry_ends;
  std::vector<std::pair<std::optional<PciPlace>, std::optional<uint32_t>>> registers;
  bool operator==(const SectionValues&) const = default;
};

TEST(BoardsimRunTest, RealImagesGiveTheHostImagesAccount) {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string docs = PLATFORM_DOCS_DIR;
  const struct {
    const char* board;
    std::string board_text;
    std::string script;
    bool trace; // the battery scan of the default script makes a trace of 10^5 lines
  } cases[] = {
      {"default board, default script", sim::DefaultBoardJson(), DefaultEventScript(), false},
      {"default board, lan-wake script", sim::DefaultBoardJson(),
       read(docs + "/examples/lan-wake.events"), true},
      {"no-ec board, default script", read(docs + "/examples/no-ec-board.json"),
       DefaultEventScript(), false},
      {"no-ec board, lan-wake script", read(docs + "/examples/no-ec-board.json"),
       read(docs + "/examples/lan-wake.events"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    ASSERT_FALSE(c.board_text.empty() || c.script.empty());
    json accounts[2];
    // The values the account holds beside its words, which JSON does not show: how each entry
    // and call ended and what it returned, and where each changed register sits.
    std::vector<SectionValues> values[2];
    size_t annotated = 0;
    for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
      std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(c.board_text, c.board);
      if (backend == sim::Backend::kReal) {
        board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
      }
      const Account account = Simulate(*board, ParseEvents(c.script, "test"), {.trace = c.trace});
      for (const Section& s : account.sections) {
        SectionValues& v = values[backend == sim::Backend::kReal].emplace_back();
        v.calls = s.module_calls;
        for (const EntryRun& e : s.entries) {
          v.entry_ends.push_back(e.end);
        }
        for (const Change& change : s.changes) {
          v.registers.emplace_back(change.pci, change.offset);
        }
      }
      json doc = json::parse(RenderJson(account, {.trace = c.trace}));
      EXPECT_EQ(doc["images"], sim::BackendName(backend));
      EXPECT_TRUE(doc["not_built"].empty()) << doc["not_built"].dump();
      doc.erase("images");
      doc.erase("image_dir");
      // Where the images were placed is the real back-end's alone: every image it ran, each
      // with its debug companion.
      if (backend == sim::Backend::kReal) {
        EXPECT_FALSE(doc["loads"].empty());
        for (const json& load : doc["loads"]) {
          EXPECT_TRUE(load["companion"].is_string()) << load.dump();
        }
      } else {
        EXPECT_TRUE(doc["loads"].empty());
      }
      doc.erase("loads");
      for (json& phase : doc["phases"]) {
        for (json& section : phase["sections"]) {
          for (json& line : section["trace"]) {
            std::string text = line["text"].get<std::string>();
            if (const size_t at = text.find("  @"); at != std::string::npos) {
              EXPECT_EQ(backend, sim::Backend::kReal) << text;
              text.erase(at);
              ++annotated;
              // The same place as a record: the code that made the access or call.
              EXPECT_TRUE(line["code"].is_object()) << text;
            } else {
              EXPECT_TRUE(line["code"].is_null()) << text;
            }
            line["text"] = text;
            line.erase("code");
          }
        }
      }
      accounts[backend == sim::Backend::kReal] = std::move(doc);
    }
    if (c.trace) {
      EXPECT_GT(annotated, 0u) << "the boot-time drivers' port accesses name their instructions";
    }
    EXPECT_EQ(accounts[0], accounts[1]);
    EXPECT_TRUE(values[0] == values[1]);
  }
}

// The board-file guide's figures and sentences are what boardsim does: each documented case is
// run and its result looked up, as the guide words it, in the guide.
TEST(BoardsimDocsTest, TheBoardFileGuideSaysWhatBoardsimDoes) {
  std::ifstream in(std::string(PLATFORM_DOCS_DIR) + "/board-file.md");
  const std::string guide(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(guide.empty());
  auto battery = [](const std::function<void(json&)>& change) {
    json file = DefaultBoard();
    change(file);
    return RunBoard(file, "battery 0").sections.back();
  };
  // The default board answers the gate with 1; nullptr leaves the tag unanswered.
  auto gate = [](const char* answer) {
    return [answer](json& b) {
      json answers = json::array();
      for (const json& a : b["board_query"]) {
        if (a["tag"] != "0x5555") {
          answers.push_back(a);
        }
      }
      if (answer != nullptr) {
        answers.push_back({{"tag", "0x5555"}, {"result", answer}});
      }
      b["board_query"] = answers;
    };
  };
  auto no_match = [](json& b) { b["ec"]["batteries"][0]["identification"] = "XX000000-01"; };
  auto scan = [](const Section& s) {
    return fmt::format("{:.1f} ms", static_cast<double>(s.end_ns - s.start_ns) / 1e6);
  };
  const Section matches = battery([](json&) {});
  EXPECT_NE(guide.find("| default board, battery 1 matches | " + scan(matches) + " (one cycle) |"),
            std::string::npos)
      << scan(matches);
  const Section none = battery(no_match);
  EXPECT_NE(guide.find(fmt::format("| no battery matches, the default EC (1 ms mailbox) | {:.1f} s",
                                   static_cast<double>(none.end_ns - none.start_ns) / 1e9)),
            std::string::npos);
  EXPECT_EQ(none.result, "answer 0");
  // The gate: only an answer of 0 closes it; an unanswered tag opens it as 1 does.
  const Section closed = battery(gate("0"));
  EXPECT_NE(guide.find("| tag 0x5555 answering 0 | no scan; every query answers 0 |"),
            std::string::npos);
  EXPECT_EQ(closed.result, "answer 0");
  EXPECT_EQ(closed.accesses, 0u);
  EXPECT_NE(guide.find("| tag 0x5555 not answered by the board file | as with an answer of 1 |"),
            std::string::npos);
  const Section open = battery(gate(nullptr));
  EXPECT_EQ(matches.result, open.result);
  EXPECT_EQ(matches.accesses, open.accesses);
  EXPECT_EQ(matches.end_ns - matches.start_ns, open.end_ns - open.start_ns);

  // Where the modules look: the device list's sentence, as the guide quotes it.
  json moved = DefaultBoard();
  moved["lan"]["root_port"] = 0;
  const Account account = RunBoard(moved, "");
  const std::string sentence =
      "LanSleepSmm looks for its controller behind 0:28.3 only; this board has it behind 0:28.0";
  EXPECT_NE(std::find(account.devices.begin(), account.devices.end(), sentence),
            account.devices.end());
  EXPECT_NE(guide.find("\"" + sentence + "\""), std::string::npos);
}

TEST(BoardsimProgramTest, TheDocumentedExampleBoardAndScriptRun) {
  const std::string timeline = ::testing::TempDir() + "timeline.json";
  const Result r = Boardsim(std::string("--board ") + PLATFORM_DOCS_DIR +
                            "/examples/no-ec-board.json --events " + PLATFORM_DOCS_DIR +
                            "/examples/lan-wake.events --json --timeline " + timeline);
  ASSERT_EQ(r.status, 0) << r.out;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["board"]["name"], "no-ec");
  EXPECT_TRUE(doc["not_built"].empty());
  std::ifstream in(timeline);
  const json t = json::parse(in);
  EXPECT_GT(t["traceEvents"].size(), 10u);
}

} // namespace
} // namespace boardsim
