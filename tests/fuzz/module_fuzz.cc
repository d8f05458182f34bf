// A libFuzzer target for one module (kFuzzModule, given by the target's own small source): the
// input chooses a board (changes to the default board's file: register values, variables of any
// size, the byte store, board answers, the board index, dead devices) and a script of runtime
// events aimed at the module, with any arguments. Each input runs a whole life on one back-end
// and, as the differential, on the other (on every input, or on every Nth: see
// DifferentialEvery). The volume carries the module and the modules that produce what it waits
// for (boardsim --only): the others' lives would only slow every input down, and have targets of
// their own.
//
// What guides the search, FUZZ_GUIDE:
//   host  (the default) the host images' coverage: every input runs on the host images, the
//         shipped images are the differential;
//   real  the edges of the shipped code, counted by the real back-end: every input runs on the
//         shipped images, the host images are the differential (built without coverage, from
//         host-images-uncovered/, so that their paths are no goal);
//   both  both: every input runs on both back-ends.
//
// A finding is a crash or sanitizer report, a module call that does not return (a real image's
// fault or instruction budget; on the host images the fuzzer's -timeout), a broken invariant, or
// two back-ends that disagree. With FUZZ_EMIT_DIR set, each input run is also written there as a
// board file, named after the input, and an event script that boardsim replays; stderr names
// both, says why a script is empty or does not parse, and gives the command that replays them:
//   FUZZ_EMIT_DIR=out fuzz_LanSleepSmm crash-<hash>
//   boardsim --board out/board.json --events out/events --only LanSleepSmm
#include <fuzzer/FuzzedDataProvider.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account.h"
#include "coverage.h"
#include "events.h"
#include "image_directory.h"
#include "run.h"
#include "sim/board/board.h"
#include "sim/board/board_file.h"
#include "sim/cpu/cpu.h"
#include "sim/firmware/dispatch.h"
#include "sim/hw/pch.h"
#include "sim/hw/pci.h"

extern const char* const kFuzzModule;

// The shipped code's edges, in the section libFuzzer reads as extra counters.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t shipped_code_edges[1 << 16];

namespace {

enum class Guide { kHost, kReal, kBoth };

Guide GuideFromEnvironment() {
  const char* text = std::getenv("FUZZ_GUIDE");
  const std::string guide = text != nullptr ? text : "host";
  if (guide == "host") {
    return Guide::kHost;
  }
  if (guide == "real") {
    return Guide::kReal;
  }
  if (guide == "both") {
    return Guide::kBoth;
  }
  std::fprintf(stderr, "FUZZ_GUIDE is \"%s\": host, real or both\n", guide.c_str());
  std::exit(2);
}

// Every edge of the shipped code any input of the run reached (libFuzzer clears the counters
// before each input), told at exit.
std::bitset<sizeof(shipped_code_edges)>& EdgesReached() {
  static auto& reached = *new std::bitset<sizeof(shipped_code_edges)>;
  return reached;
}

void NoteEdgesReached() {
  // Eight counters at a time: most are zero.
  for (size_t i = 0; i < sizeof(shipped_code_edges); i += 8) {
    uint64_t eight = 0;
    std::memcpy(&eight, shipped_code_edges + i, 8);
    for (size_t j = 0; eight != 0 && j < 8; ++j, eight >>= 8) {
      if ((eight & 0xFF) != 0) {
        EdgesReached().set(i + j);
      }
    }
  }
}

// The guide, read once; while the shipped code's edges guide, the real back-end counts them.
Guide TheGuide() {
  static const Guide guide = [] {
    const Guide g = GuideFromEnvironment();
    if (g != Guide::kHost) {
      sim::Cpu::CountEdges(shipped_code_edges);
      std::atexit([] {
        std::fprintf(stderr, "shipped code: %zu edges reached\n", EdgesReached().count());
      });
    }
    return g;
  }();
  return guide;
}

// FUZZ_REAL_COVERAGE=FILE: the lines of the module's shipped image that this process's inputs
// executed on the real back-end, written to FILE as lcov at exit (tests/fuzz/coverage.sh puts
// them beside the host images' coverage). Only the module's own companion is rendered: the
// modules it waits for run too, and their lib/ lines would count as its own.
struct RealCoverage {
  sim::Cpu::CodeCoverage ran;
  std::vector<std::string> companions;
};
RealCoverage* TheRealCoverage() {
  static RealCoverage* const coverage = []() -> RealCoverage* {
    const char* file = std::getenv("FUZZ_REAL_COVERAGE");
    if (file == nullptr) {
      return nullptr;
    }
    static RealCoverage kept;
    static const std::string path = file;
    sim::Cpu::CollectCoverage(&kept.ran);
    std::atexit([] {
      sim::Cpu::CollectCoverage(nullptr);
      std::ofstream(path) << boardsim::RenderLcov(kept.ran, kept.companions);
      std::fprintf(stderr, "shipped code: lines executed written to %s\n", path.c_str());
    });
    return &kept;
  }();
  return coverage;
}

using json = nlohmann::json;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A number in the text a board file takes.
std::string Hex(uint64_t value) {
  return fmt::format("0x{:X}", value);
}

json ConfigEntry(FuzzedDataProvider& in) {
  const unsigned width = std::array<unsigned, 3>{1, 2, 4}[in.ConsumeIntegralInRange(0, 2)];
  const unsigned offset = in.ConsumeIntegralInRange(0u, 256u - width) & ~(width - 1);
  const uint32_t value = in.ConsumeIntegral<uint32_t>();
  return {{"offset", Hex(offset)},
          {"width", width},
          {"value", Hex(width == 4 ? value : value & ((1u << (8 * width)) - 1))}};
}

// The board protocols and PPIs a board file may leave out.
const std::vector<std::string>& MissableNames() {
  static const std::vector<std::string> names =
      sim::MakeBoardFromJson(sim::DefaultBoardJson(), "(default board)")->MissableNames();
  return names;
}

// Changes to the default board, as a board file writes them.
void ChangeBoard(FuzzedDataProvider& in, json& b) {
  const int changes = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < changes && in.remaining_bytes() > 0; ++i) {
    // One byte chooses the change: 16 of its 32 values leaves a board protocol out, the others
    // choose as their value modulo 16 (the kept corpus's inputs keep the meaning they had when
    // the kinds were 0-15).
    const int kind = in.ConsumeIntegralInRange(0, 31);
    switch (kind == 16 ? 16 : kind % 16) {
    case 0:
      b["lan"]["config"].push_back(ConfigEntry(in));
      break;
    case 1:
      for (json& port : b["pci"]["root_ports"]) {
        if (in.ConsumeBool()) {
          port["config"].push_back(ConfigEntry(in));
        }
      }
      break;
    case 2:
      b["card_reader"][in.ConsumeBool() ? "fn0" : "fn1"]["config"].push_back(ConfigEntry(in));
      break;
    case 3: {
      json& setup = b["variables"][0];
      setup["size"] = in.ConsumeIntegralInRange(0, 600);
      json bytes = json::array();
      for (const json& byte : setup["bytes"]) {
        if (byte["offset"].is_string() &&
            std::strtoul(byte["offset"].get<std::string>().c_str(), nullptr, 0) <
                setup["size"].get<unsigned>()) {
          bytes.push_back(byte);
        }
      }
      const unsigned size = setup["size"];
      for (int n = in.ConsumeIntegralInRange(0, 8); n > 0 && size > 0; --n) {
        bytes.push_back({{"offset", Hex(in.ConsumeIntegralInRange(0u, size - 1))},
                         {"value", in.ConsumeIntegral<uint8_t>()}});
      }
      setup["bytes"] = bytes;
      break;
    }
    case 4:
      b["board_query"].push_back({{"tag", Hex(in.ConsumeBool() ? 0x5555 : 0x424D)},
                                  {"result", Hex(in.ConsumeIntegral<uint64_t>())},
                                  {"output", Hex(in.ConsumeIntegral<uint64_t>())}});
      break;
    case 5:
      b["byte_store"].push_back(
          {{"item", std::array<int, 3>{2, 43, 51}[in.ConsumeIntegralInRange(0, 2)]},
           {"value", in.ConsumeIntegral<uint8_t>()}});
      break;
    case 6:
      b["board_index"] = in.ConsumeIntegral<uint8_t>();
      break;
    case 7:
      b["board_data"]["CardReaderEnable"] = in.ConsumeIntegral<uint8_t>();
      break;
    case 8:
      b["ec"]["revision"] = in.ConsumeIntegral<uint8_t>();
      b["ec"]["batteries"][0]["marker"] = Hex(in.ConsumeIntegral<uint8_t>());
      b["ec"]["batteries"][0]["present"] = in.ConsumeBool();
      break;
    case 9: {
      static const char* const kFaults[] = {"dead", "never_clears_ibf", "never_sets_obf",
                                            "mailbox_never_completes"};
      b["ec"][kFaults[in.ConsumeIntegralInRange(0, 3)]] = true;
      break;
    }
    case 10:
      b["keyboard_controller"]["stuck"] = in.ConsumeBool();
      break;
    case 11:
      b["pm_timer"]["start"] = Hex(in.ConsumeIntegral<uint32_t>());
      b["pm_timer"]["extended"] = in.ConsumeBool();
      b["pm_timer"]["frozen"] = in.ConsumeBool();
      break;
    case 12:
      b["lan"]["present"] = in.ConsumeBool();
      break;
    case 13:
      b["card_reader"]["fn0"]["present"] = in.ConsumeBool();
      break;
    case 14:
      b["lan"]["pme_reasserts"] = in.ConsumeIntegralInRange(-1, 3);
      b["acpi_pm"]["gpe0_reasserts"] =
          json::array({{{"bits", "0x200"}, {"times", in.ConsumeIntegralInRange(-1, 3)}}});
      break;
    case 15:
      b["gpio"]["registers"].push_back({{"offset", Hex(4 * in.ConsumeIntegralInRange(0, 31))},
                                        {"value", Hex(in.ConsumeIntegral<uint32_t>())}});
      break;
    case 16: {
      // A board protocol the board does not produce: a module that waits for it is not
      // dispatched, one that locates it later takes its failure path.
      const std::vector<std::string>& names = MissableNames();
      b["missing"].push_back(names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)]);
      break;
    }
    }
  }
}

// Runtime events aimed at the module, with the board's own events between them.
std::string Script(FuzzedDataProvider& in) {
  const std::string module = kFuzzModule;
  std::vector<std::string> own;
  if (module == "LanSleepSmm") {
    own = {"sleep", "policy"};
  } else if (module == "CardReaderSmm" || module == "CardReaderDxe") {
    own = {"restore"};
  } else if (module == "BatteryIdDxe") {
    own = {"battery"};
  } else if (module == "DeviceFlagDxe") {
    own = {"device-flag"};
  }
  static const char* const kBoard[] = {"lan-pme on", "lan-pme off", "lan-wake", "resume"};
  std::string script;
  for (int n = in.ConsumeIntegralInRange(0, 10); n > 0 && in.remaining_bytes() > 0; --n) {
    const int choice = in.ConsumeIntegralInRange(0, 9);
    if (choice < 6 && !own.empty()) {
      const std::string& word = own[in.ConsumeIntegralInRange<size_t>(0, own.size() - 1)];
      script += word == "sleep" || word == "battery"
                    ? fmt::format("{} {}\n", word,
                                  in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 6)
                                                   : in.ConsumeIntegral<uint32_t>())
                    : word + "\n";
    } else if (choice == 6) {
      script += fmt::format("setup 0x{:X} {}\n", in.ConsumeIntegralInRange(0xE0, 0x121),
                            in.ConsumeIntegral<uint8_t>());
    } else if (choice == 7) {
      script += fmt::format("advance {}\n", in.ConsumeIntegralInRange(0, 10'000'000));
    } else {
      script += std::string(kBoard[in.ConsumeIntegralInRange(0, 3)]) + "\n";
    }
  }
  return script;
}

// The registers of the root port above the LAN controller that a LAN handler must leave as it
// found them, by their offset in the port's configuration space, and the bits of each that
// decode: the bus numbers, the command register, the I/O window, the power state.
struct KeptRegister {
  unsigned offset;
  uint32_t mask;
};
constexpr uint32_t kBusNumberBits = 0x00FFFFFF; // primary, secondary, subordinate
constexpr uint32_t kLowHalf = 0x0000FFFF;       // command; I/O base and limit
constexpr uint32_t kPowerStateBits = 0x00000003;
constexpr KeptRegister kRootPortKept[] = {
    {sim::PciHeader::kBusNumbers, kBusNumberBits},
    {sim::PciHeader::kCommand, kLowHalf},
    {sim::PciHeader::kIoBaseLimit, kLowHalf},
    {sim::PchRootPort::kPmcsr, kPowerStateBits},
};

// Where the root port above the LAN controller sits on bus 0, when the board has one.
std::optional<boardsim::PciPlace> LanRootPortPlace(const sim::Board& board) {
  for (const auto& [location, f] : board.hw.pci.Attached()) {
    if (f != nullptr && f == board.lan_root_port) {
      return boardsim::PciPlace{0, location.first, location.second};
    }
  }
  return std::nullopt;
}

// The invariants a whole life must keep, read from its account's values: every module call
// returned (entries, handlers, the steps of an S3 cycle), every SMI handler within 10 ms of
// virtual time, and every LAN handler leaves the root port above the controller decoding as
// found.
void CheckAccount(const boardsim::Account& account, const char* backend,
                  const std::optional<boardsim::PciPlace>& lan_port) {
  if (!account.not_built.empty()) {
    // Not a finding: the target cannot find its images, and every life would be empty.
    std::fprintf(stderr, "no %s image of %s in %s%s\n", backend, account.not_built.front().c_str(),
                 account.image_dir.c_str(),
                 account.image_dir.find("uncovered") != std::string::npos
                     ? " (build the target uncovered_host_images)"
                     : "");
    std::exit(2);
  }
  constexpr auto kReturned = sim::CallOutcome::End::kReturned;
  for (const boardsim::Section& s : account.sections) {
    for (const boardsim::EntryRun& e : s.entries) {
      if (e.end != kReturned) {
        Finding(fmt::format("{} ({}): entry of {} did not return: {}", s.title, backend, e.image,
                            fmt::join(s.notes, "; ")));
      }
    }
    for (const boardsim::ModuleCall& call : s.module_calls) {
      if (call.end != kReturned) {
        Finding(fmt::format("{} ({}): {} did not return: {}", s.title, backend, call.what,
                            s.result.value_or(fmt::format("{}", fmt::join(s.notes, "; ")))));
      }
    }
    if (s.phase != "Runtime" || s.module.empty()) {
      continue;
    }
    const bool smi = s.module == "LanSleepSmm" || s.module == "CardReaderSmm";
    if (smi && s.end_ns - s.start_ns > 10'000'000) {
      Finding(fmt::format("{} ({}) took {} ns of virtual time", s.title, backend,
                          s.end_ns - s.start_ns));
    }
    if (s.module != "LanSleepSmm" || !lan_port) {
      continue;
    }
    for (const boardsim::Change& c : s.changes) {
      if (c.pci != lan_port || !c.offset || !c.before || !c.after) {
        continue;
      }
      for (const KeptRegister& kept : kRootPortKept) {
        if (*c.offset == kept.offset && ((*c.before ^ *c.after) & kept.mask) != 0) {
          Finding(fmt::format("{} ({}) left root port {}:{}.{} [{:02X}] at 0x{:08X}, found "
                              "0x{:08X}",
                              s.title, backend, lan_port->bus, lan_port->device, lan_port->function,
                              kept.offset, *c.after, *c.before));
        }
      }
    }
  }
}

// Every input runs on the guide's back-end. The other runs it again on every Nth input
// (FUZZ_DIFFERENTIAL_EVERY=N; 1 when unset, so that a short run, a merge and a replayed finding
// run every input on both back-ends), or never with N=0, for measuring the guide's own coverage.
// With FUZZ_GUIDE=both every input runs on both.
unsigned DifferentialEvery() {
  static const unsigned every = [] {
    const char* text = std::getenv("FUZZ_DIFFERENTIAL_EVERY");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 1u;
  }();
  return every;
}

// The account as both back-ends must give it: every value but the back-end's name, directory and
// where it placed the images.
boardsim::Account Comparable(boardsim::Account account) {
  account.images.clear();
  account.image_dir.clear();
  account.loads.clear();
  return account;
}

// Where two accounts that should agree part first, for the finding's message.
std::string FirstDifference(const boardsim::Account& host, const boardsim::Account& real) {
  const size_t sections = std::min(host.sections.size(), real.sections.size());
  for (size_t i = 0; i < sections; ++i) {
    if (host.sections[i] != real.sections[i]) {
      return fmt::format("section {} ({})", i, host.sections[i].title);
    }
  }
  return host.sections.size() != real.sections.size() ? "the number of sections"
                                                      : "the dispatch or the summary";
}

// Whether the script calls LanSleepSmm's handlers, whose register changes the invariants read.
bool CallsLanHandlers(const std::vector<boardsim::Event>& events) {
  for (const boardsim::Event& e : events) {
    if (e.kind == boardsim::EventKind::kSleep || e.kind == boardsim::EventKind::kPolicy) {
      return true;
    }
  }
  return false;
}

using fuzz::ImageDirectory;

// The boardsim a replay runs: the build's own when it is there (a fuzzing service copies the
// targets elsewhere), else the one on the PATH.
const char* BoardsimCommand() {
  std::error_code error;
  return std::filesystem::is_regular_file(PLATFORM_BOARDSIM, error) ? PLATFORM_BOARDSIM
                                                                    : "boardsim";
}

// What names an input in what it leaves behind: the first 12 hex digits of the FNV-1a hash of
// its bytes (libFuzzer hands the target the bytes, not the file they came from).
std::string InputName(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325;
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ data[i]) * 0x100000001B3;
  }
  return fmt::format("{:016x}", hash).substr(0, 12);
}

void WriteEmitted(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    // Not a finding: ended without libFuzzer's exit handler, which would report one.
    std::fprintf(stderr, "FUZZ_EMIT_DIR: cannot write %s: %s\n", path.c_str(),
                 std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(2);
  }
}

// FUZZ_EMIT_DIR: the input's board and script as boardsim takes them, named after the input, and
// on stderr what was written and the command that replays it. An empty script is written as a
// comment line that says why, and a script boardsim would stop on is named with the parser's
// reason, so that no file is left to puzzle over. `ran_out` says the input had no bytes left for
// the script; `shipped` that the target runs its lives on the shipped images too. An input run
// again at once (libFuzzer repeats one whose run left memory allocated, to look for a leak)
// leaves the same files, and is not told twice: returns whether it was told.
bool Emit(const std::string& dir, const uint8_t* data, size_t size, json board,
          const std::string& script, bool ran_out, bool shipped) {
  const std::string input = InputName(data, size);
  static std::string* const last = new std::string;
  if (*last == input) {
    return false;
  }
  *last = input;
  board["name"] = "fuzz input " + input;
  board["description"] = fmt::format(
      "The default board changed by fuzz input {} for {} (written by its fuzz target with "
      "FUZZ_EMIT_DIR).",
      input, kFuzzModule);
  const std::string board_path = dir + "/board.json";
  const std::string events_path = dir + "/events";
  WriteEmitted(board_path, board.dump(2) + "\n");
  std::string why_empty;
  if (script.empty()) {
    why_empty = ran_out ? "the input ran out of bytes before its event script"
                        : "the input chose no runtime events";
  }
  WriteEmitted(events_path, why_empty.empty() ? script
                                              : fmt::format("# No runtime events: {} (fuzz input "
                                                            "{} for {}).\n",
                                                            why_empty, input, kFuzzModule));

  size_t count = 0;
  std::string refused;
  try {
    count = boardsim::ParseEvents(script, events_path).size();
  } catch (const boardsim::ScriptError& e) {
    refused = e.what();
  }
  std::fprintf(stderr, "fuzz input %s (%s): wrote %s and %s (%zu events)\n", input.c_str(),
               kFuzzModule, board_path.c_str(), events_path.c_str(), count);
  if (!why_empty.empty()) {
    std::fprintf(stderr,
                 "  the event script is empty: %s; boardsim runs no runtime events with "
                 "it (the file holds a comment line that says so)\n",
                 why_empty.c_str());
  }
  if (!refused.empty()) {
    std::fprintf(stderr,
                 "  the event script does not parse, so the input ran no life and "
                 "boardsim stops on it too (exit status 3): %s\n",
                 refused.c_str());
  }
  std::fprintf(stderr, "  replay: %s --board %s --events %s --only %s\n", BoardsimCommand(),
               board_path.c_str(), events_path.c_str(), kFuzzModule);
  if (shipped) {
    std::fprintf(stderr, "  (this target runs its lives on the shipped images too: add "
                         "--images real to replay one there)\n");
  }
  return true;
}

const nlohmann::json& DefaultBoard() {
  static const json board = json::parse(sim::DefaultBoardJson());
  return board;
}

// One life of the input's board and script on one back-end, its invariants checked.
boardsim::Account Live(std::unique_ptr<sim::Board> b, sim::Backend backend,
                       const std::vector<boardsim::Event>& events,
                       const boardsim::SimulateOptions& options) {
  if (backend == sim::Backend::kReal) {
    static const std::string firmware =
        ImageDirectory("FUZZ_FIRMWARE_DIR", PLATFORM_FIRMWARE_DIR, "firmware");
    b->core.UseRealImages(firmware);
  } else if (TheGuide() == Guide::kReal) {
    static const std::string uncovered =
        ImageDirectory("FUZZ_UNCOVERED_HOST_IMAGE_DIR", PLATFORM_UNCOVERED_HOST_IMAGE_DIR,
                       "host-images-uncovered");
    b->core.SetImageDirectory(uncovered);
  } else {
    static const std::string host_images =
        ImageDirectory("FUZZ_HOST_IMAGE_DIR", PLATFORM_HOST_IMAGE_DIR, "host-images");
    b->core.SetImageDirectory(host_images);
  }
  boardsim::Account account = boardsim::Simulate(*b, events, options);
  CheckAccount(account, sim::BackendName(backend), LanRootPortPlace(*b));
  if (RealCoverage* coverage = TheRealCoverage(); coverage != nullptr) {
    for (const boardsim::ImageLoad& load : account.loads) {
      if (load.image.starts_with(kFuzzModule) && !load.companion.empty() &&
          std::find(coverage->companions.begin(), coverage->companions.end(), load.companion) ==
              coverage->companions.end()) {
        coverage->companions.push_back(load.companion);
      }
    }
  }
  return account;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs = 0;
  TheRealCoverage(); // collecting from the first input on
  const Guide guide = TheGuide();
  const unsigned every = DifferentialEvery();
  const bool differential = guide == Guide::kBoth || (every != 0 && runs++ % every == 0);

  FuzzedDataProvider in(data, size);
  json board = DefaultBoard();
  ChangeBoard(in, board);
  const bool ran_out = in.remaining_bytes() == 0;
  const std::string script = Script(in);

  const char* emit_dir = std::getenv("FUZZ_EMIT_DIR");
  const bool told = emit_dir != nullptr && Emit(emit_dir, data, size, board, script, ran_out,
                                                differential || guide != Guide::kHost);

  std::vector<boardsim::Event> events;
  try {
    events = boardsim::ParseEvents(script, "fuzz");
  } catch (const boardsim::ScriptError&) {
    return 0;
  }
  std::shared_ptr<const sim::BoardDescription> description;
  std::unique_ptr<sim::Board> b;
  try {
    description = sim::BoardDescription::FromJson(std::move(board), "fuzz");
    b = description->PowerOn();
  } catch (const sim::BoardFileError& e) {
    // A board the file format refuses (a clash the changes made): not a life. A replay says why.
    if (told) {
      std::fprintf(stderr,
                   "refused: %s\n  the board file was written all the same; no life ran, and "
                   "boardsim refuses it too (exit status 2)\n",
                   e.what());
    }
    return 0;
  }
  // The register changes are what the differential compares and what the LAN handlers'
  // invariant reads; a life without a differential and without LAN handler calls does without
  // them, and one without a differential needs only the root port the invariant reads.
  static const std::vector<std::string> volume =
      sim::VolumeFor(std::vector<std::string>{kFuzzModule});
  const boardsim::SimulateOptions options{
      .changes = differential || CallsLanHandlers(events),
      .volume = volume,
      .changes_of = differential || b->lan_root_port == nullptr
                        ? std::vector<std::string>{}
                        : std::vector<std::string>{b->lan_root_port->Name()}};
  // The guide's back-end first, then the differential's: one board at a time.
  const sim::Backend first = guide == Guide::kReal ? sim::Backend::kReal : sim::Backend::kHost;
  const sim::Backend second =
      first == sim::Backend::kReal ? sim::Backend::kHost : sim::Backend::kReal;
  const boardsim::Account one = Live(std::move(b), first, events, options);
  if (guide != Guide::kHost) {
    NoteEdgesReached();
  }
  if (!differential) {
    return 0;
  }
  const boardsim::Account other = Live(description->PowerOn(), second, events, options);
  if (guide == Guide::kBoth) {
    NoteEdgesReached();
  }
  const boardsim::Account& host = first == sim::Backend::kHost ? one : other;
  const boardsim::Account& real = first == sim::Backend::kHost ? other : one;
  if (Comparable(host) != Comparable(real)) {
    Finding(fmt::format("the host images and the shipped images gave different accounts, first in "
                        "{}",
                        FirstDifference(host, real)));
  }
  return 0;
}
