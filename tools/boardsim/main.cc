// boardsim: loads the platform's modules onto a simulated board, runs the order of life — PEI,
// then DXE dispatch with the SMM drivers' two runs — and prints an account of what each module
// did to the board.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/names.h"

namespace {

struct Module {
  const char* name;
  sim::ImageKind kind;
};

// The PEI module first; then the DXE dispatch order this board uses. The dispatcher and the
// modules' dependencies decide the order on a real board; nothing here relies on it.
constexpr Module kPeiModules[] = {{"BoardPpiPei", sim::ImageKind::kPeim}};
constexpr Module kDxeModules[] = {
    {"CardReaderDxe", sim::ImageKind::kDxeDriver}, {"BatteryIdDxe", sim::ImageKind::kDxeDriver},
    {"KbcSetupDxe", sim::ImageKind::kDxeDriver},   {"DeviceFlagDxe", sim::ImageKind::kDxeDriver},
    {"LanSleepSmm", sim::ImageKind::kSmmDriver},   {"CardReaderSmm", sim::ImageKind::kSmmDriver},
};

// Every PCI function the processor can reach now, with its configuration space.
struct PciSnapshot {
  std::map<std::string, std::vector<uint32_t>> functions; // "0:28.3 root port 4" -> dwords
};

PciSnapshot SnapshotPci(sim::Board& board) {
  PciSnapshot snapshot;
  for (unsigned bus = 0; bus < 8; ++bus) {
    for (unsigned dev = 0; dev < 32; ++dev) {
      for (unsigned fn = 0; fn < 8; ++fn) {
        sim::PciFunction* f = board.hw.pci.Route(bus, dev, fn);
        if (f == nullptr || !f->present) {
          continue;
        }
        std::vector<uint32_t> dwords;
        for (unsigned reg = 0; reg < sim::ConfigSpace::kSize; reg += 4) {
          dwords.push_back(f->Config().Get(reg, 4));
        }
        snapshot.functions[fmt::format("{}:{}.{} {}", bus, dev, fn, f->Name())] = std::move(dwords);
      }
    }
  }
  return snapshot;
}

void PrintPciChanges(const PciSnapshot& before, const PciSnapshot& after) {
  for (const auto& [where, regs] : after.functions) {
    auto it = before.functions.find(where);
    for (size_t i = 0; i < regs.size(); ++i) {
      const uint32_t old = it == before.functions.end() ? 0xFFFFFFFF : it->second[i];
      if (old != regs[i]) {
        fmt::print("    {} [{:02X}]  0x{:08X} -> 0x{:08X}\n", where, i * 4, old, regs[i]);
      }
    }
  }
}

void PrintImage(sim::Board& board, const sim::LoadedImage& image, bool with_trace) {
  fmt::print("  {}: entry returned {}  ({:.3f} ms virtual)\n", image.Label(),
             sim::StatusName(image.entry_status),
             static_cast<double>(image.entry_end_ns - image.entry_start_ns) / 1e6);
  for (const auto& p : board.core.Protocols()) {
    if (p.installer == image.Label()) {
      fmt::print("    installed {}\n", sim::GuidName(p.guid));
    }
  }
  for (const auto& p : board.core.Ppis()) {
    if (p.installer == image.Label()) {
      fmt::print("    installed PPI {}\n", sim::GuidName(p.guid));
    }
  }
  if (with_trace) {
    const auto& events = board.trace.Events();
    for (size_t i = image.entry_first_event; i < image.entry_last_event && i < events.size(); ++i) {
      if (events[i].image == image.Label()) {
        fmt::print("      {}\n", sim::Trace::Format(events[i]));
      }
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "boardsim: runs the platform's firmware modules on a simulated notebook board and shows "
      "what each one did.\n\n"
      "Examples:\n"
      "  boardsim                 the built-in default board, the full order of life\n"
      "  boardsim --trace         the same, with every access and service call in order\n"};
  bool with_trace = false;
  std::string image_dir = PLATFORM_HOST_IMAGE_DIR;
  app.add_flag("--trace", with_trace, "Show every access and service call with decoded names");
  app.add_option("--images", image_dir, "Directory of the host images")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  board->core.SetImageDirectory(image_dir);

  fmt::print("Board: built-in default board\n");
  for (const auto& [where, regs] : SnapshotPci(*board).functions) {
    fmt::print("  {}  {:04X}:{:04X}\n", where, regs[0] & 0xFFFF, regs[0] >> 16);
  }

  size_t ran = 0;
  auto run_phase = [&](const char* phase, const auto& modules) {
    fmt::print("\n{}\n", phase);
    for (const Module& m : modules) {
      if (!board->core.ImageExists(m.name)) {
        fmt::print("  {}: not built\n", m.name);
        continue;
      }
      const PciSnapshot before = SnapshotPci(*board);
      const size_t first_image = board->core.Images().size();
      if (m.kind == sim::ImageKind::kPeim) {
        board->core.DispatchPeim(m.name);
      } else {
        board->core.DispatchDriver(m.name, m.kind);
      }
      ++ran;
      const auto& images = board->core.Images();
      for (size_t i = first_image; i < images.size(); ++i) {
        PrintImage(*board, *images[i], with_trace);
      }
      PrintPciChanges(before, SnapshotPci(*board));
    }
  };
  run_phase("PEI", kPeiModules);
  run_phase("DXE", kDxeModules);

  const auto hobs = board->core.Hobs();
  fmt::print("\nHOBs: {}\n", hobs.size());
  fmt::print("Boot-script entries: {}\n", board->core.BootScript().size());
  fmt::print("Virtual time: {:.3f} ms; trace events: {}\n",
             static_cast<double>(board->clock.Now()) / 1e6, board->trace.Size());
  if (ran == 0) {
    fmt::print("\nNo module image was found in {}.\n", image_dir);
  }
  return 0;
}
