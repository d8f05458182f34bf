// boardsim: loads the platform's modules onto a simulated board, runs the order of life — PEI,
// DXE dispatch with the SMM drivers' two runs, then a script of runtime events — and prints an
// account of what each module did to the board.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "account.h"
#include "compare.h"
#include "coverage.h"
#include "events.h"
#include "install_paths.h"
#include "run.h"
#include "sim/board/board_file.h"
#include "sim/cpu/gdb_stub.h"
#include "sim/cpu/real_image.h"
#include "strict.h"

namespace {

// Exit statuses.
constexpr int kExitOk = 0;       // the run completed (a module entry that failed is reported)
constexpr int kExitUsage = 1;    // bad command line
constexpr int kExitBoard = 2;    // the board file is missing or invalid
constexpr int kExitScript = 3;   // the event script is missing or invalid
constexpr int kExitNoImages = 4; // no module image in the image directory, or the images cannot
                                 // be used
constexpr int kExitOutput = 5;   // the timeline or coverage file, or the gdb port, cannot be opened
constexpr int kExitVolume = 6;   // the firmware volume (real images) is there but not a volume
constexpr int kExitDiffer = 7;   // --images both: the two back-ends' accounts differ

// Board files and event scripts are small text files. Anything else — a directory, a FIFO or a
// device (which would be read forever), a file of many megabytes — is refused before a byte is
// read; the reason comes back empty when the text was read.
constexpr off_t kMaxInputBytes = 16 << 20;

std::string ReadInput(const std::string& path, std::string& text) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
  }
  if (st.st_size > kMaxInputBytes) {
    return fmt::format("it is {} bytes long, more than the {} bytes a board file or a script may "
                       "have",
                       st.st_size, kMaxInputBytes);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::strerror(errno);
  }
  text.assign(static_cast<size_t>(st.st_size), '\0');
  if (!in.read(text.data(), st.st_size)) {
    return "it could not be read to its end";
  }
  return {};
}

// The modules --only names, each of its arguments a comma-separated list, into `modules`; returns
// why the arguments are refused, or empty. Every name must be a module's: an empty list, an empty
// name between commas or an argument that is another option (--only given no value) is refused.
std::string OnlyModules(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& known, std::vector<std::string>& modules) {
  for (const std::string& argument : arguments) {
    if (argument.starts_with("-")) {
      return fmt::format("--only wants module names, not the option {}", argument);
    }
    size_t start = 0;
    while (true) {
      const size_t comma = argument.find(',', start);
      const std::string name = argument.substr(start, comma - start);
      if (name.empty()) {
        return fmt::format("--only '{}': an empty module name (write NAME[,NAME...])", argument);
      }
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        return fmt::format("--only '{}': {} is not a module (one of {})", argument, name,
                           fmt::join(known, ", "));
      }
      modules.push_back(name);
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  return {};
}

// A command line that cannot be run: why, and where to look.
int Usage(const std::string& why) {
  fmt::print(stderr, "boardsim: {}\nRun boardsim --help for the options and events.\n", why);
  return kExitUsage;
}

// A board from its file, with the images of `backend` ("host" or "real") from `image_dir` or,
// when that is empty, the default directory (then named in `image_dir`): kExitOk, or the status
// of what failed, said on stderr.
int PowerOn(const std::string& board_text, const std::string& board_source,
            const std::string& backend, const boardsim::ImageDirectories& default_dirs,
            std::unique_ptr<sim::Board>& board, std::string& image_dir) {
  try {
    board = sim::MakeBoardFromJson(board_text, board_source);
  } catch (const sim::BoardFileError& e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return kExitBoard;
  }
  if (backend == "real") {
    if (image_dir.empty()) {
      image_dir = default_dirs.firmware;
    }
    try {
      board->core.UseRealImages(image_dir);
    } catch (const sim::FirmwareVolumeError& e) {
      fmt::print(stderr, "boardsim: {}\n", e.what());
      return kExitVolume;
    } catch (const std::exception& e) {
      fmt::print(stderr, "boardsim: cannot use the real images in {}: {}\n", image_dir, e.what());
      return kExitNoImages;
    }
    return kExitOk;
  }
  if (image_dir.empty()) {
    image_dir = default_dirs.host;
  }
  board->core.SetImageDirectory(image_dir);
  return kExitOk;
}

// --strict's status for an account, each failure named on stderr.
int StrictStatus(const boardsim::Account& account, const std::string& prefix) {
  const std::vector<boardsim::StrictFailure> failures = boardsim::StrictFailures(account);
  for (const boardsim::StrictFailure& f : failures) {
    fmt::print(stderr, "boardsim: --strict: {}{}\n", prefix, f.what);
  }
  return failures.empty() ? kExitOk : failures.front().status;
}

std::string Footer() {
  return fmt::format(
      "\nEvents (one per line in a script file, or each -e; '#' starts a comment, ';' separates\n"
      "events on a line). Without --events and -e, the built-in default script runs:\n"
      "{}\n"
      "Exit status: 0 the run completed (a module entry that fails is reported in the account,\n"
      "not fatal); 1 bad command line; 2 the board file is missing or invalid; 3 the event script\n"
      "is missing or invalid; 4 no module image was found, or the images cannot be used; 5 the\n"
      "timeline or coverage file cannot be written, or the --gdb port cannot be listened on;\n"
      "6 the firmware volume of --images real is not a readable volume (not a regular file, or\n"
      "damaged); 7 --images both: the two back-ends' accounts differ. Nothing runs when the\n"
      "board file, the script or the volume is invalid. With --strict, after the account: 13 a "
      "module entry or\n"
      "call did not return (fault or hang); 12 an entry returned an error (not an SMM driver's\n"
      "designed EFI_ABORTED); 11 a module was not dispatched; 14 an S3 cycle lost a register;\n"
      "10 an expect line failed (the first of these that occurred, in this order; each one is\n"
      "named on stderr).\n"
      "\n"
      "Examples:\n"
      "  boardsim                          the built-in default board and script\n"
      "  boardsim --print-board > my.json  start a board file of your own from the default one\n"
      "  boardsim --board my.json          run your board (fields: docs/board-file.md)\n"
      "  boardsim -e 'lan-pme on' -e 'sleep 3'\n"
      "                                    only an armed S3 entry after PEI and DXE\n"
      "  boardsim -e s3                    a whole S3 cycle, and what it lost\n"
      "  boardsim --board docs/examples/no-ec-board.json --events docs/examples/lan-wake.events\n"
      "                                    the documented example board and script\n"
      "  boardsim -e restore --module CardReaderSmm --trace\n"
      "                                    what the card-reader SMM driver did, access by access\n"
      "  boardsim --dispatch all           start every module, whatever its dependency\n"
      "                                    expression says\n"
      "  boardsim --only CardReaderSmm -e restore\n"
      "                                    the card-reader SMM driver alone, with the driver\n"
      "                                    it waits for\n"
      "  boardsim --json > account.json    the account for machines\n"
      "  boardsim --images real --trace    the shipped images on the CPU emulator, each access\n"
      "                                    with the instruction that made it\n"
      "  boardsim --timeline run.json      also a timeline for Perfetto or chrome://tracing\n",
      boardsim::EventsHelp());
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"boardsim: runs the platform's firmware modules on a simulated notebook board —\n"
               "PEI, DXE dispatch with the SMM drivers' two runs, then runtime events — and\n"
               "shows what each module did: entry results, protocols, PPIs, HOBs and variables,\n"
               "S3 boot-script entries, software SMIs, and every device register it changed."};
  app.footer(Footer());
  app.get_formatter()->column_width(34);

  std::string board_file;
  std::string events_file;
  std::vector<std::string> inline_events;
  std::string module;
  std::string timeline_file;
  std::string coverage_file;
  int gdb_port = -1;
  std::string gdb_phase = "dxe";
  std::string images = "host";
  std::string image_dir;
  bool trace = false;
  bool as_json = false;
  bool strict = false;
  bool print_board = false;
  bool print_events = false;
  std::string dispatch = "dependency";
  std::vector<std::string> only_arguments;

  app.add_option("--board", board_file, "Board file (JSON) to run instead of the built-in board")
      ->option_text("FILE");
  app.add_option("--events", events_file, "Event script to run after DXE")->option_text("FILE");
  app.add_option("-e,--event", inline_events,
                 "An event to run after DXE (repeatable; after those of --events)")
      ->option_text("EVENT");
  app.add_flag("--trace", trace, "Add every access and service call, in order, decoded");
  std::vector<std::string> module_names;
  for (const sim::PlatformModule& m : sim::PlatformModules()) {
    module_names.push_back(m.name);
  }
  app.add_option("--module", module, "Show only what this module did")
      ->check(CLI::IsMember(module_names))
      ->option_text("NAME");
  app.add_flag("--json", as_json, "Print the account as JSON instead of text");
  app.add_flag("--strict", strict,
               "Exit non-zero when an expect line fails, a module is not dispatched, an entry "
               "fails, a call does not return or an S3 cycle loses a register (statuses below)");
  app.add_option("--timeline", timeline_file,
                 "Also write a Chrome trace-event timeline of every entry and handler call")
      ->option_text("FILE");
  app.add_option("--coverage", coverage_file,
                 "Also write an lcov tracefile of the shipped code's source lines this run "
                 "executed, from the images' debug companions (with --images real; genhtml "
                 "renders it)")
      ->option_text("FILE");
  app.add_option("--gdb", gdb_port,
                 "Wait for GDB on 127.0.0.1:PORT before the first instruction of the phase "
                 "--gdb-phase names (with --images real; 0 picks a free port and says which). "
                 "GDB finds each image's symbols itself: target remote :PORT, then break "
                 "PrepareForSleep")
      ->check(CLI::Range(0, 65535))
      ->option_text("PORT");
  app.add_option("--gdb-phase", gdb_phase,
                 "The code GDB debugs, one register layout per session: dxe (the x64 DXE and SMM "
                 "drivers, x86-64) or pei (the IA32 PEI module, i386)")
      ->check(CLI::IsMember({"dxe", "pei"}))
      ->capture_default_str()
      ->option_text("dxe|pei");
  app.add_option("--images", images,
                 "Run the host images (the module sources built for Linux) or the real images "
                 "(the shipped firmware files, on a CPU emulator); both runs each on a fresh "
                 "board and prints only where their accounts differ (exit status 7 when they do)")
      ->check(CLI::IsMember({"host", "real", "both"}))
      ->capture_default_str()
      ->option_text("host|real|both");
  // Beside the program when it runs from an installed tree, else the build tree's.
  const boardsim::ImageDirectories default_dirs = boardsim::DefaultImageDirectories();
  app.add_option("--image-dir", image_dir,
                 fmt::format("Where the images are (host: {}; real: {}, with X64/*.efi and "
                             "platform-modules.fv)",
                             default_dirs.host, default_dirs.firmware))
      ->option_text("DIR");
  app.add_option("--dispatch", dispatch,
                 "Start the modules as a firmware core does, each once its dependency expression "
                 "is true (dependency), or every module whatever its expression says (all)")
      ->check(CLI::IsMember({"dependency", "all"}))
      ->capture_default_str()
      ->option_text("dependency|all");
  // Split here, not by the parser: a list that splits into nothing (",") would leave the option
  // wanting a value, and the parser would take the next argument as one.
  app.add_option("--only", only_arguments,
                 "Build the volume with these modules alone (comma-separated, or repeated), and "
                 "the modules that produce what their dependency expressions wait for")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->option_text("NAME[,NAME...]");
  app.add_flag("--print-board", print_board, "Print the built-in board file and exit");
  app.add_flag("--print-events", print_events, "Print the built-in event script and exit");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }

  // Options the back-ends asked for cannot serve: those of the shipped code alone, and those
  // that take one back-end while --images both compares two accounts (from the default image
  // directories).
  const auto both = [](const char* option) {
    return fmt::format("--images both compares two accounts: {} takes one back-end (host or real)",
                       option);
  };
  const std::pair<bool, std::string> kRefused[] = {
      {gdb_port >= 0 && images != "real", "--gdb debugs the shipped code: it needs --images real"},
      {!coverage_file.empty() && images != "real",
       "--coverage counts the shipped code: it needs --images real"},
      {!image_dir.empty() && images == "both", both("--image-dir")},
      {as_json && images == "both", both("--json")},
      {!timeline_file.empty() && images == "both", both("--timeline")},
      {trace && images == "both", both("--trace")}};
  for (const auto& [refused, why] : kRefused) {
    if (refused) {
      return Usage(why);
    }
  }

  std::vector<std::string> only;
  if (const std::string why = OnlyModules(only_arguments, module_names, only); !why.empty()) {
    return Usage(why);
  }

  if (print_board) {
    fmt::print("{}", sim::DefaultBoardJson());
    return kExitOk;
  }
  if (print_events) {
    fmt::print("{}", boardsim::DefaultEventScript());
    return kExitOk;
  }

  // Read and check everything before anything runs.
  std::string board_text = sim::DefaultBoardJson();
  std::string board_source = "(built-in default board)";
  if (!board_file.empty()) {
    if (const std::string why = ReadInput(board_file, board_text); !why.empty()) {
      fmt::print(stderr, "boardsim: cannot read the board file {}: {}\n", board_file, why);
      return kExitBoard;
    }
    board_source = board_file;
  }
  std::vector<boardsim::Event> events;
  try {
    if (!events_file.empty()) {
      std::string text;
      if (const std::string why = ReadInput(events_file, text); !why.empty()) {
        fmt::print(stderr, "boardsim: cannot read the event script {}: {}\n", events_file, why);
        return kExitScript;
      }
      events = boardsim::ParseEvents(text, events_file);
    }
    for (const std::string& e : inline_events) {
      for (boardsim::Event& parsed : boardsim::ParseEventArgument(e)) {
        events.push_back(std::move(parsed));
      }
    }
    if (events_file.empty() && inline_events.empty()) {
      events = boardsim::ParseEvents(boardsim::DefaultEventScript(), "(built-in default script)");
    }
  } catch (const boardsim::ScriptError& e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return kExitScript;
  }

  // The timeline file is opened before anything runs, so a path that cannot be written costs
  // no run.
  std::ofstream timeline;
  if (!timeline_file.empty()) {
    timeline.open(timeline_file, std::ios::binary | std::ios::trunc);
    if (!timeline) {
      fmt::print(stderr, "boardsim: cannot write the timeline file {}: {}\n", timeline_file,
                 std::strerror(errno));
      return kExitOutput;
    }
  }

  std::ofstream coverage;
  if (!coverage_file.empty()) {
    coverage.open(coverage_file, std::ios::binary | std::ios::trunc);
    if (!coverage) {
      fmt::print(stderr, "boardsim: cannot write the coverage file {}: {}\n", coverage_file,
                 std::strerror(errno));
      return kExitOutput;
    }
  }

  const boardsim::SimulateOptions simulate{
      .trace = trace,
      .dispatch = dispatch == "all" ? sim::DispatchMode::kAll : sim::DispatchMode::kByDependency,
      .volume = only.empty() ? std::vector<std::string>{} : sim::VolumeFor(only)};
  const boardsim::RenderOptions options{trace, module};
  std::unique_ptr<sim::Board> board;

  if (images == "both") {
    // One board at a time: the host images' life, then the shipped images' on a fresh board.
    std::vector<boardsim::Account> accounts;
    for (const char* backend : {"host", "real"}) {
      std::string dir;
      if (const int status = PowerOn(board_text, board_source, backend, default_dirs, board, dir);
          status != kExitOk) {
        return status;
      }
      accounts.push_back(boardsim::Simulate(*board, events, simulate));
      board.reset();
      if (accounts.back().not_built.size() == sim::PlatformModules().size()) {
        fmt::print(stderr, "boardsim: no module image was found in {}\n", dir);
        return kExitNoImages;
      }
    }
    const boardsim::Comparison comparison =
        boardsim::CompareAccounts(accounts[0], accounts[1], options);
    fmt::print("{}", comparison.text);
    if (!comparison.agree) {
      return kExitDiffer;
    }
    return strict ? StrictStatus(accounts[0], "host images: ") : kExitOk;
  }

  if (const int status = PowerOn(board_text, board_source, images, default_dirs, board, image_dir);
      status != kExitOk) {
    return status;
  }

  std::unique_ptr<sim::GdbStub> gdb;
  if (gdb_port >= 0) {
    const sim::CpuMode mode = gdb_phase == "pei" ? sim::CpuMode::kIa32 : sim::CpuMode::kX64;
    try {
      gdb = std::make_unique<sim::GdbStub>(mode, static_cast<uint16_t>(gdb_port), board->trace);
    } catch (const std::runtime_error& e) {
      fmt::print(stderr, "boardsim: --gdb: {}\n", e.what());
      return kExitOutput;
    }
    fmt::print(stderr, "boardsim: gdb stub on 127.0.0.1:{}\n", gdb->Port());
    sim::Cpu::SetDebugger(gdb.get(), mode);
  }
  boardsim::Account so_far;
  if (gdb) {
    gdb->AddMonitorCommand("account", "the account of the run so far (finished sections)",
                           [&so_far, &options](const std::vector<std::string>&) {
                             return boardsim::RenderText(so_far, options);
                           });
  }
  sim::Cpu::CodeCoverage ran;
  if (coverage.is_open()) {
    sim::Cpu::CollectCoverage(&ran);
  }
  boardsim::SimulateOptions watched = simulate;
  watched.progress = gdb ? &so_far : nullptr;
  const boardsim::Account account = boardsim::Simulate(*board, events, watched);
  fmt::print("{}", as_json ? boardsim::RenderJson(account, options)
                           : boardsim::RenderText(account, options));

  if (!timeline_file.empty()) {
    timeline << boardsim::RenderTimeline(account, options);
    timeline.flush();
    if (!timeline) {
      fmt::print(stderr, "boardsim: cannot write the timeline file {}\n", timeline_file);
      return kExitOutput;
    }
  }
  if (gdb) {
    gdb->Finish(0);
    sim::Cpu::SetDebugger(nullptr, sim::CpuMode::kX64);
  }
  if (coverage.is_open()) {
    sim::Cpu::CollectCoverage(nullptr);
    std::vector<std::string> companions;
    for (const boardsim::ImageLoad& load : account.loads) {
      if (!load.companion.empty()) {
        companions.push_back(load.companion);
      }
    }
    coverage << boardsim::RenderLcov(ran, companions);
    coverage.flush();
    if (!coverage) {
      fmt::print(stderr, "boardsim: cannot write the coverage file {}\n", coverage_file);
      return kExitOutput;
    }
  }
  if (account.not_built.size() == sim::PlatformModules().size()) {
    fmt::print(stderr, "boardsim: no module image was found in {}\n", image_dir);
    return kExitNoImages;
  }
  if (strict) {
    return StrictStatus(account, "");
  }
  return kExitOk;
}
