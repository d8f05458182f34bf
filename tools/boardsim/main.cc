// boardsim: loads the platform's modules onto a simulated board, runs the order of life — PEI,
// then DXE dispatch with the SMM drivers' two runs — and prints an account of what each module
// did to the board.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/boot_script_replay.h"
#include "core/names.h"
#include "protocols/battery_id.h"
#include "protocols/board_index.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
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

// Every PCI function of the board, whether it answers now or not: its configuration space by
// dword, and where a configuration cycle reaches it now ("hidden" when nothing does).
// The functions a configuration cycle reaches now. This board's bridges forward no bus above 15.
std::set<const sim::PciFunction*> ReachableFunctions(sim::Board& board) {
  std::set<const sim::PciFunction*> reachable;
  for (unsigned bus = 0; bus < 16; ++bus) {
    for (unsigned dev = 0; dev < 32; ++dev) {
      for (unsigned fn = 0; fn < 8; ++fn) {
        const sim::PciFunction* f = board.hw.pci.Route(bus, dev, fn);
        if (f != nullptr && f->present) {
          reachable.insert(f);
        }
      }
    }
  }
  return reachable;
}

void SnapshotFunction(const std::set<const sim::PciFunction*>& reachable, const std::string& where,
                      sim::PciFunction& f, DeviceState& state) {
  for (unsigned reg = 0; reg < sim::ConfigSpace::kSize; reg += 4) {
    const std::string name = f.RegisterName(reg);
    state[fmt::format("{} {} [{:02X}]{}", where, f.Name(), reg, name.empty() ? "" : " " + name)] =
        f.Config().Get(reg, 4);
  }
  state[fmt::format("{} {} answers configuration cycles", where, f.Name())] =
      reachable.count(&f) != 0;
}

DeviceState SnapshotDevices(sim::Board& board) {
  DeviceState state;
  const std::set<const sim::PciFunction*> reachable = ReachableFunctions(board);
  for (const auto& [location, f] : board.hw.pci.Attached()) {
    if (f == nullptr) {
      continue;
    }
    SnapshotFunction(reachable, fmt::format("0:{}.{}", location.first, location.second), *f, state);
    if (auto* bridge = dynamic_cast<sim::PciBridge*>(f)) {
      for (const auto& [child_location, child] : bridge->Children()) {
        SnapshotFunction(reachable,
                         fmt::format("{}:{}.{}", bridge->SecondaryBus(), child_location.first,
                                     child_location.second),
                         *child, state);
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
  // The board data fields the modules read and write in place.
  const uint8_t* area0 = board.BoardDataArea(0);
  const uint8_t* area1 = board.BoardDataArea(1);
  const uint8_t* area2 = board.BoardDataArea(2);
  state["board data 0 [79] CardReaderEnable"] = area0[0x79];
  state["board data 1 [01] KbcConfigByte"] = area1[0x01];
  state["board data 1 [06] BoardCodeWord"] = area1[0x06] | area1[0x07] << 8;
  state["board data 2 [90] FeatureBits"] =
      area2[0x90] | area2[0x91] << 8 | area2[0x92] << 16 | static_cast<uint32_t>(area2[0x93]) << 24;
  state["board data 2 [130] DeviceDetected"] = area2[0x130];
  state["board data 2 [147] BatteryScanDone"] = area2[0x147];
  state["board data 2 [148] BatteryMatchFlags"] = area2[0x148];
  if (board.rcba != nullptr) {
    state["RCBA +3418 function disable"] = board.rcba->FunctionDisable();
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

// What a module left on the board besides device registers: HOBs, keyboard-controller bytes,
// software SMIs, byte-store writes and variables.
struct Marks {
  size_t hobs = 0;
  size_t kbc_bytes = 0;
  size_t smis = 0;
  size_t byte_store_writes = 0;
  std::map<std::string, size_t> variables; // name -> size
};

Marks MarksOf(sim::Board& board) {
  Marks m;
  m.hobs = board.core.Hobs().size();
  m.kbc_bytes = board.kbc ? board.kbc->Written().size() : 0;
  m.smis = board.smi_port ? board.smi_port->Smis().size() : 0;
  m.byte_store_writes = board.byte_store ? board.byte_store->Writes().size() : 0;
  for (const auto& [key, variable] : board.core.Variables().All()) {
    m.variables[sim::WideToUtf8(key.first.c_str())] = variable.data.size();
  }
  return m;
}

void PrintMarks(sim::Board& board, const Marks& before) {
  const auto hobs = board.core.Hobs();
  for (size_t i = before.hobs; i < hobs.size(); ++i) {
    std::string data;
    EFI_GUID name{};
    if (hobs[i].type == EFI_HOB_TYPE_GUID_EXTENSION && hobs[i].length >= 24) {
      std::memcpy(&name, hobs[i].address + 8, sizeof(name));
      for (size_t b = 24; b < hobs[i].length; ++b) {
        data += fmt::format(" {:02X}", hobs[i].address[b]);
      }
    }
    fmt::print("    HOB type {} length {} {} data{}\n", hobs[i].type, hobs[i].length,
               sim::GuidName(name), data);
  }
  if (board.kbc != nullptr) {
    const auto& bytes = board.kbc->Written();
    for (size_t i = before.kbc_bytes; i < bytes.size(); ++i) {
      fmt::print("    keyboard controller {} 0x{:02X}{}\n", bytes[i].command ? "command" : "data",
                 bytes[i].value, bytes[i].taken ? "" : " (lost)");
    }
  }
  if (board.smi_port != nullptr) {
    const auto& smis = board.smi_port->Smis();
    for (size_t i = before.smis; i < smis.size(); ++i) {
      fmt::print("    software SMI 0x{:02X}\n", smis[i].command);
    }
  }
  if (board.byte_store != nullptr) {
    const auto writes = board.byte_store->Writes();
    for (size_t i = before.byte_store_writes; i < writes.size(); ++i) {
      fmt::print("    byte store item {} = 0x{:02X}\n", writes[i].index, writes[i].value);
    }
  }
  for (const auto& [name, size] : MarksOf(board).variables) {
    auto it = before.variables.find(name);
    if (it == before.variables.end() || it->second != size) {
      fmt::print("    variable \"{}\" {} ({} bytes)\n", name,
                 it == before.variables.end() ? "created" : "changed", size);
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
      "  boardsim --trace         the same, with every access and service call in order\n"
      "  boardsim --card-reader-off\n"
      "                           the board data switches the card reader off: its root port\n"
      "                           is disabled, with two S3 boot-script entries\n"};
  bool with_trace = false;
  bool card_reader_off = false;
  std::string image_dir = PLATFORM_HOST_IMAGE_DIR;
  app.add_flag("--trace", with_trace, "Show every access and service call with decoded names");
  app.add_option("--images", image_dir, "Directory of the host images")->capture_default_str();
  app.add_flag("--card-reader-off", card_reader_off,
               "The default board with CardReaderEnable = 0 in the board data: the card reader's "
               "root port is switched off at boot and on resume");
  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<sim::Board> board = sim::MakeDefaultBoard();
  board->core.SetImageDirectory(image_dir);
  if (card_reader_off) {
    board->BoardDataArea(0)[0x79] = 0;
  }

  fmt::print("Board: built-in default board\n");
  for (const auto& [where, value] : SnapshotDevices(*board)) {
    if (where.find(" [00]") != std::string::npos) {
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
      const Marks marks = MarksOf(*board);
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
      PrintMarks(*board, marks);
      PrintChanges(before, SnapshotDevices(*board));
    }
  };
  if (const BOARD_INFO_PPI* info = board->BoardInfo()) {
    fmt::print("  BOARD_INFO_PPI: BoardIndex {}\n", info->BoardIndex);
  }
  run_phase("PEI", kPeiModules);
  run_phase("DXE", kDxeModules);

  // After DXE: boot-time callers of the modules' services, then the platform's sleep and resume
  // with SMM code outside the modules calling their SMM services, one SMI at a time.
  auto event = [&](const std::string& what, const std::function<void()>& arrange,
                   const std::function<void()>& call, bool smi = true) {
    fmt::print("  {}\n", what);
    if (arrange) {
      arrange();
    }
    const DeviceState before = SnapshotDevices(*board);
    const size_t first = board->trace.Size();
    const uint64_t start = board->clock.Now();
    if (smi) {
      board->core.Smi(what, call);
    } else {
      call();
    }
    PrintChanges(before, SnapshotDevices(*board));
    fmt::print("    ({} accesses and calls, {:.3f} ms virtual)\n", board->trace.Size() - first,
               static_cast<double>(board->clock.Now() - start) / 1e6);
    if (with_trace) {
      for (size_t i = first; i < board->trace.Size(); ++i) {
        fmt::print("      {}\n", sim::Trace::Format(board->trace.Events()[i]));
      }
    }
  };

  if (!board->core.BootScript().empty()) {
    fmt::print("\nS3 boot script\n");
    for (const sim::BootScriptEntry& e : board->core.BootScript()) {
      fmt::print("  table {} opcode {} width {} address 0x{:X}: data 0x{:X} mask 0x{:X}  ({})\n",
                 e.table, e.opcode, 8u << e.width, e.address, e.data, e.mask, e.recorder);
    }
  }

  fmt::print("\nBoot-time callers\n");
  if (auto* flag = static_cast<const uint8_t*>(board->core.Find(DEVICE_FLAG_PROTOCOL_GUID))) {
    fmt::print("  DEVICE_FLAG_PROTOCOL: {}\n", *flag);
  }
  if (auto* battery =
          static_cast<BATTERY_ID_PROTOCOL*>(board->core.Find(BATTERY_ID_PROTOCOL_GUID))) {
    // The first query past the board gate runs the one-time scan.
    for (uint64_t type : {0, 1, 2}) {
      uint8_t answer = 0;
      event(
          fmt::format("QueryBatteryMatch({})", type), nullptr,
          [battery, type, &answer] { answer = battery->QueryBatteryMatch(type); }, false);
      fmt::print("    answer {}\n", answer);
    }
  }

  fmt::print("\nSleep and resume\n");
  auto* lan = static_cast<LAN_SLEEP_PROTOCOL*>(board->core.Find(LAN_SLEEP_PROTOCOL_GUID));
  auto* reader = static_cast<CARD_READER_RESTORE_PROTOCOL*>(
      board->core.Find(CARD_READER_RESTORE_PROTOCOL_GUID));
  auto sleep = [lan](uint32_t type) {
    return [lan, type] {
      uint32_t t = type;
      lan->PrepareForSleep(lan, &t);
    };
  };
  if (lan != nullptr) {
    fmt::print("  LAN_SLEEP_PROTOCOL: Config {}\n", LanConfigText(lan->Config));
    if (board->lan_root_port != nullptr && board->lan != nullptr) {
      const auto base = board->lan->IoBase();
      fmt::print("  LAN controller: {}:0.0 behind root port 0:28.3, I/O block {}\n",
                 board->lan_root_port->SecondaryBus(),
                 base ? fmt::format("0x{:04X}", *base) : std::string("none"));
    }
    event(
        "PrepareForSleep(S3), the LAN driver having armed the controller (PME enable)",
        [&] {
          if (board->lan != nullptr) {
            sim::ConfigSpace& c = board->lan->Config();
            c.Set(0x44, 2, c.Get(0x44, 2) | 0x0100);
          }
        },
        sleep(3));
  }
  if (reader != nullptr) {
    EFI_STATUS status = EFI_SUCCESS;
    event(
        "Resume from S3: the card reader and the chipset configuration lost power, the S3 boot "
        "script replayed; then Restore",
        [&] {
          for (sim::CardReaderFunction* fn : {board->card_reader_fn0, board->card_reader_fn1}) {
            if (fn != nullptr) {
              fn->PowerOnReset();
            }
          }
          if (board->rcba != nullptr) {
            board->rcba->PowerOnReset();
          }
          const size_t replayed = sim::ReplayBootScript(board->core);
          fmt::print("    boot script: {} entries replayed\n", replayed);
        },
        [&] { status = reader->Restore(); });
    fmt::print("    Restore returned {}\n", sim::StatusName(status));
  }
  if (lan != nullptr) {
    event("ApplyPowerPolicy (resume from S3)", nullptr, [lan] { lan->ApplyPowerPolicy(lan); });
    event("PrepareForSleep(S5)", nullptr, sleep(5));
  }
  if (lan == nullptr && reader == nullptr) {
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
