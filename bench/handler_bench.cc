// The SMI handlers and the module entries on the default board, on each back-end: calls per
// second, and per call the instructions a real image executes and the port and memory operations
// the board sees. Run it on the Release build (see README); under the sanitizers the figures say
// little.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account.h"
#include "board/setup_variable.h"
#include "events.h"
#include "protocols/card_reader.h"
#include "protocols/lan_sleep.h"
#include "run.h"
#include "sim/board/board_file.h"
#include "sim/cpu/host_image.h"
#include "sim/cpu/real_image.h"
#include "sim/firmware/dispatch.h"

namespace {

constexpr size_t kSetupWake = 0xE5; // wake from S5 allowed

std::unique_ptr<sim::Board> NewBoard(sim::Backend backend) {
  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  if (backend == sim::Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return board;
}

void Boot(sim::Board& board) {
  sim::BootPlatform(board.core);
}

void SetSetupByte(sim::Board& board, size_t offset, uint8_t value) {
  const sim::Variable* v = board.core.Variables().Find(u"Setup", SETUP_VARIABLE_GUID);
  std::vector<uint8_t> data = v->data;
  data[offset] = value;
  board.core.Variables().Put(u"Setup", SETUP_VARIABLE_GUID, v->attributes, data);
}

struct Handler {
  const char* name;
  std::function<void(sim::Board&)> before_boot; // the board's settings the entries read
  std::function<void(sim::Board&)> arrange;     // the state each call starts from
  std::function<sim::CallOutcome(sim::Board&)> call;
};

sim::CallOutcome Sleep(sim::Board& board, uint32_t type) {
  auto* lan = static_cast<LAN_SLEEP_PROTOCOL*>(board.core.Find(LAN_SLEEP_PROTOCOL_GUID));
  sim::CallOutcome outcome;
  board.core.Smi("PrepareForSleep",
                 [&] { outcome = board.core.Call(lan->PrepareForSleep, lan, &type); });
  return outcome;
}

sim::CallOutcome Policy(sim::Board& board) {
  auto* lan = static_cast<LAN_SLEEP_PROTOCOL*>(board.core.Find(LAN_SLEEP_PROTOCOL_GUID));
  sim::CallOutcome outcome;
  board.core.Smi("ApplyPowerPolicy",
                 [&] { outcome = board.core.Call(lan->ApplyPowerPolicy, lan); });
  return outcome;
}

sim::CallOutcome Restore(sim::Board& board) {
  auto* reader = static_cast<CARD_READER_RESTORE_PROTOCOL*>(
      board.core.Find(CARD_READER_RESTORE_PROTOCOL_GUID));
  sim::CallOutcome outcome;
  board.core.Smi("Restore", [&] { outcome = board.core.Call(reader->Restore); });
  return outcome;
}

const std::vector<Handler>& Handlers() {
  static const std::vector<Handler> handlers = {
      {"PrepareForSleep(3)/armed", [](sim::Board&) {},
       [](sim::Board& b) { b.lan->Pm().SetPmeEnable(true); },
       [](sim::Board& b) { return Sleep(b, 3); }},
      {"PrepareForSleep(3)/not-armed", [](sim::Board&) {},
       [](sim::Board& b) { b.lan->Pm().SetPmeEnable(false); },
       [](sim::Board& b) { return Sleep(b, 3); }},
      {"PrepareForSleep(5)/wake", [](sim::Board& b) { SetSetupByte(b, kSetupWake, 1); },
       [](sim::Board&) {}, [](sim::Board& b) { return Sleep(b, 5); }},
      {"PrepareForSleep(5)/no-wake", [](sim::Board& b) { SetSetupByte(b, kSetupWake, 0); },
       [](sim::Board&) {}, [](sim::Board& b) { return Sleep(b, 5); }},
      {"ApplyPowerPolicy", [](sim::Board&) {}, [](sim::Board&) {},
       [](sim::Board& b) { return Policy(b); }},
      {"Restore/port-on", [](sim::Board&) {}, [](sim::Board&) {},
       [](sim::Board& b) { return Restore(b); }},
      {"Restore/after-switch-off",
       [](sim::Board& b) { b.BoardDataArea(0)[offsetof(BOARD_DATA_AREA0, CardReaderEnable)] = 0; },
       [](sim::Board&) {}, [](sim::Board& b) { return Restore(b); }},
  };
  return handlers;
}

size_t Operations(const sim::Trace& trace, size_t first) {
  size_t n = 0;
  for (size_t i = first; i < trace.Size(); ++i) {
    switch (trace.Events()[i].kind) {
    case sim::TraceKind::kPortRead:
    case sim::TraceKind::kPortWrite:
    case sim::TraceKind::kMmioRead:
    case sim::TraceKind::kMmioWrite:
      ++n;
      break;
    default:
      break;
    }
  }
  return n;
}

void HandlerCall(benchmark::State& state, const Handler& handler, sim::Backend backend) {
  std::unique_ptr<sim::Board> board = NewBoard(backend);
  handler.before_boot(*board);
  Boot(*board);
  uint64_t instructions = 0;
  size_t operations = 0;
  for (auto _ : state) {
    handler.arrange(*board);
    // A call's trace is the board's record of it; dropped after each call, so that a long run
    // does not grow it without end.
    board->trace.Clear();
    const sim::CallOutcome outcome = handler.call(*board);
    if (!outcome.Returned()) {
      state.SkipWithError(outcome.Describe().c_str());
      break;
    }
    instructions = outcome.instructions;
    operations = Operations(board->trace, 0);
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["port+mem ops"] = static_cast<double>(operations);
  if (backend == sim::Backend::kReal) {
    state.counters["instructions"] = static_cast<double>(instructions);
  }
}

// PEI and DXE on a fresh board: the nine module entries of a boot (the SMM drivers run twice).
void Entries(benchmark::State& state, sim::Backend backend) {
  std::unique_ptr<sim::Board> board;
  size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    board.reset(); // one board at a time
    board = NewBoard(backend);
    state.ResumeTiming();
    Boot(*board);
    entries += board->core.Images().size();
  }
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}

// A whole life of the default board in one process, as boardsim runs it: PEI, DXE and the
// default event script; with the account (device snapshots around every section, rendered as
// text) or without it.
void Life(benchmark::State& state, sim::Backend backend, bool account) {
  const std::vector<boardsim::Event> events =
      boardsim::ParseEvents(boardsim::DefaultEventScript(), "(built-in default script)");
  size_t lives = 0;
  std::unique_ptr<sim::Board> board = NewBoard(backend);
  for (auto _ : state) {
    sim::ResetBoard(board);
    const boardsim::Account result = boardsim::Simulate(*board, events, {.changes = account});
    if (account) {
      benchmark::DoNotOptimize(boardsim::RenderText(result, {}));
    }
    ++lives;
  }
  state.counters["lives/s"] =
      benchmark::Counter(static_cast<double>(lives), benchmark::Counter::kIsRate);
}

// A default board at power-on: built from its file's text, or reset from the file read once.
void BoardFromFile(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(sim::MakeBoardFromJson(sim::DefaultBoardJson(), "default"));
  }
}

void BoardReset(benchmark::State& state, sim::Backend backend) {
  std::unique_ptr<sim::Board> board = NewBoard(backend);
  for (auto _ : state) {
    sim::ResetBoard(board);
  }
}

// One load of LanSleepSmm as the core's loader does it: a host image copy taken and given back,
// or the real image placed in the arena and relocated.
void ImageLoad(benchmark::State& state, sim::Backend backend) {
  std::unique_ptr<sim::Board> board = NewBoard(sim::Backend::kHost);
  const std::string host_path = std::string(PLATFORM_HOST_IMAGE_DIR) + "/LanSleepSmm.so";
  const std::string real_path = std::string(PLATFORM_FIRMWARE_DIR) + "/X64/LanSleepSmm.efi";
  for (auto _ : state) {
    if (backend == sim::Backend::kHost) {
      sim::HostImage image(host_path);
      benchmark::DoNotOptimize(image.Entry());
    } else {
      if (board->arena.Used() > sim::Arena::kSize / 2) {
        state.PauseTiming(); // each load takes arena memory for good; start a fresh arena
        sim::ResetBoard(board);
        state.ResumeTiming();
      }
      benchmark::DoNotOptimize(sim::RealImage::LoadPe(board->arena, real_path).Entry());
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
    for (const Handler& handler : Handlers()) {
      benchmark::RegisterBenchmark(
          fmt::format("{}/{}", handler.name, sim::BackendName(backend)).c_str(),
          [&handler, backend](benchmark::State& state) { HandlerCall(state, handler, backend); });
    }
    benchmark::RegisterBenchmark(fmt::format("Entries/{}", sim::BackendName(backend)).c_str(),
                                 [backend](benchmark::State& state) { Entries(state, backend); });
    for (const bool account : {false, true}) {
      benchmark::RegisterBenchmark(
          fmt::format("Life/{}/{}", account ? "account" : "no-account", sim::BackendName(backend))
              .c_str(),
          [backend, account](benchmark::State& state) { Life(state, backend, account); });
    }
  }
  benchmark::RegisterBenchmark("Board/from-file", BoardFromFile);
  for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
    benchmark::RegisterBenchmark(
        fmt::format("Board/reset/{}", sim::BackendName(backend)).c_str(),
        [backend](benchmark::State& state) { BoardReset(state, backend); });
    benchmark::RegisterBenchmark(
        fmt::format("ImageLoad/LanSleepSmm/{}", sim::BackendName(backend)).c_str(),
        [backend](benchmark::State& state) { ImageLoad(state, backend); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
