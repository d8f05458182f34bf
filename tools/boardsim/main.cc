// boardsim: loads the platform's modules onto a simulated board, runs the order of life — PEI,
// then DXE dispatch with the SMM drivers' two runs — and prints an account of what each module
// did to the board.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/names.h"
#include "protocols/lan_sleep.h"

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

// The state of the board's devices, register by register: every PCI function the processor
// can reach now (its configuration space by dword), and the I/O registers of the board's fixed
// blocks and devices.
using DeviceState = std::map<std::string, uint32_t>;

DeviceState SnapshotDevices(sim::Board& board) {
  DeviceState state;
  for (unsigned bus = 0; bus < 8; ++bus) {
    for (unsigned dev = 0; dev < 32; ++dev) {
      for (unsigned fn = 0; fn < 8; ++fn) {
        sim::PciFunction* f = board.hw.pci.Route(bus, dev, fn);
        if (f == nullptr || !f->present) {
          continue;
        }
        for (unsigned reg = 0; reg < sim::ConfigSpace::kSize; reg += 4) {
          const std::string name = f->RegisterName(reg);
          state[fmt::format("{}:{}.{} {} [{:02X}]{}", bus, dev, fn, f->Name(), reg,
                            name.empty() ? "" : " " + name)] = f->Config().Get(reg, 4);
        }
      }
    }
  }
  if (board.gpio != nullptr) {
    for (unsigned reg : {0x34u, 0x38u, 0x64u}) {
      state[fmt::format("GPIO 0x{:X}", 0x800 + reg)] = board.gpio->Get(reg);
    }
  }
  if (board.acpi != nullptr) {
    state["ACPI GPE0_STS (0x1820)"] = board.acpi->Gpe0Status();
    state["ACPI GPE0_EN (0x1828)"] = board.acpi->Gpe0Enable();
  }
  if (board.window != nullptr) {
    state["EC window [EE] LAN_WAKE"] = board.window->Get(0xEE);
  }
  if (board.lan != nullptr) {
    const sim::ConfigSpace& io = board.lan->IoRegisters();
    state["LAN I/O +50 UNLOCK"] = io.Get(0x50, 1);
    state["LAN I/O +54 WAKECTL"] = io.Get(0x54, 1);
    state["LAN I/O +60 PHYCTL"] = io.Get(0x60, 4);
  }
  if (board.board_signal != nullptr) {
    if (auto level = board.board_signal->Level(66)) {
      state["board signal 66"] = *level;
    }
  }
  return state;
}

void PrintChanges(const DeviceState& before, const DeviceState& after) {
  for (const auto& [where, value] : after) {
    auto it = before.find(where);
    const bool had = it != before.end();
    if (!had || it->second != value) {
      fmt::print("    {}  {} -> 0x{:08X}\n", where, had ? fmt::format("0x{:08X}", it->second) : "-",
                 value);
    }
  }
}

std::string LanConfigText(uint8_t config) {
  std::string text = fmt::format("0x{:02X}", config);
  const std::pair<uint8_t, const char*> bits[] = {
      {LAN_CFG_PRESENT, "LAN_CFG_PRESENT"},
      {LAN_CFG_ENABLED, "LAN_CFG_ENABLED"},
      {LAN_CFG_SETUP_WAKE, "LAN_CFG_SETUP_WAKE"},
      {LAN_CFG_SETUP_WAKE_NO_BOARD_ARM, "LAN_CFG_SETUP_WAKE_NO_BOARD_ARM"},
      {LAN_CFG_PME_WAKE_NO_BOARD_ARM, "LAN_CFG_PME_WAKE_NO_BOARD_ARM"},
  };
  for (const auto& [bit, name] : bits) {
    if ((config & bit) != 0) {
      text += std::string(" ") + name;
    }
  }
  return text;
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
  for (const auto& [where, value] : SnapshotDevices(*board)) {
    if (where.find("[00]") != std::string::npos) {
      fmt::print("  {}  {:04X}:{:04X}\n", where.substr(0, where.find(" [00]")), value & 0xFFFF,
                 value >> 16);
    }
  }

  size_t ran = 0;
  auto run_phase = [&](const char* phase, const auto& modules) {
    fmt::print("\n{}\n", phase);
    for (const Module& m : modules) {
      if (!board->core.ImageExists(m.name)) {
        fmt::print("  {}: not built\n", m.name);
        continue;
      }
      const DeviceState before = SnapshotDevices(*board);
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
      PrintChanges(before, SnapshotDevices(*board));
    }
  };
  run_phase("PEI", kPeiModules);
  run_phase("DXE", kDxeModules);

  // Runtime: SMM code outside the modules calls their SMM services, one SMI at a time.
  fmt::print("\nRuntime\n");
  auto event = [&](const std::string& what, const std::function<void()>& arrange,
                   const std::function<void()>& call) {
    fmt::print("  {}\n", what);
    if (arrange) {
      arrange();
    }
    const DeviceState before = SnapshotDevices(*board);
    const size_t first = board->trace.Size();
    const uint64_t start = board->clock.Now();
    board->core.Smi(what, call);
    PrintChanges(before, SnapshotDevices(*board));
    fmt::print("    ({} accesses and calls, {:.3f} ms virtual)\n", board->trace.Size() - first,
               static_cast<double>(board->clock.Now() - start) / 1e6);
    if (with_trace) {
      for (size_t i = first; i < board->trace.Size(); ++i) {
        fmt::print("      {}\n", sim::Trace::Format(board->trace.Events()[i]));
      }
    }
  };
  if (auto* lan = static_cast<LAN_SLEEP_PROTOCOL*>(board->core.Find(LAN_SLEEP_PROTOCOL_GUID))) {
    fmt::print("  LAN_SLEEP_PROTOCOL: Config {}\n", LanConfigText(lan->Config));
    if (board->lan_root_port != nullptr && board->lan != nullptr) {
      const auto base = board->lan->IoBase();
      fmt::print("  LAN controller: {}:0.0 behind root port 0:28.3, I/O block {}\n",
                 board->lan_root_port->SecondaryBus(),
                 base ? fmt::format("0x{:04X}", *base) : std::string("none"));
    }
    auto sleep = [lan](uint32_t type) {
      return [lan, type] {
        uint32_t t = type;
        lan->PrepareForSleep(lan, &t);
      };
    };
    event(
        "PrepareForSleep(S3), the LAN driver having armed the controller (PME enable)",
        [&] {
          if (board->lan != nullptr) {
            sim::ConfigSpace& c = board->lan->Config();
            c.Set(0x44, 2, c.Get(0x44, 2) | 0x0100);
          }
        },
        sleep(3));
    event("ApplyPowerPolicy (resume from S3)", nullptr, [lan] { lan->ApplyPowerPolicy(lan); });
    event("PrepareForSleep(S5)", nullptr, sleep(5));
  } else {
    fmt::print("  no SMM service to call\n");
  }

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
