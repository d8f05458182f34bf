#include "run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "board/board_data.h"
#include "board/setup_variable.h"
#include "core/boot_script_replay.h"
#include "core/names.h"
#include "protocols/battery_id.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"

namespace boardsim {

const std::vector<ModuleInfo> kModules = {
    {"BoardPpiPei", sim::ImageKind::kPeim},        {"CardReaderDxe", sim::ImageKind::kDxeDriver},
    {"BatteryIdDxe", sim::ImageKind::kDxeDriver},  {"KbcSetupDxe", sim::ImageKind::kDxeDriver},
    {"DeviceFlagDxe", sim::ImageKind::kDxeDriver}, {"LanSleepSmm", sim::ImageKind::kSmmDriver},
    {"CardReaderSmm", sim::ImageKind::kSmmDriver},
};

namespace {

// ---- The account's state changes, decoded with the devices' register maps.

// A register of the snapshot, with the named registers its bits hold ("PMCSR" in bits 15:0 of
// the dword at 0xA4, "PMDATA" in bits 31:24).
struct Span {
  std::string name;
  unsigned shift;
  unsigned bits;
  const sim::RegisterSpec* spec = nullptr; // the register's declaration, for its fields
};

struct Register {
  std::string device;
  std::string reg;
  uint32_t value;
  std::vector<Span> spans;
  unsigned bits; // the register's width
};

using DeviceState = std::map<std::string, Register>;

void Put(DeviceState& state, const std::string& device, const std::string& reg, uint32_t value,
         std::vector<Span> spans = {}) {
  unsigned bits = 0;
  for (const Span& span : spans) {
    bits = std::max(bits, span.shift + span.bits);
  }
  const unsigned width = bits == 0 || bits > 16 ? 32u : bits > 8 ? 16u : 8u;
  state[device + " " + reg] = Register{device, reg, value, std::move(spans), width};
}

std::string FieldValue(const sim::FieldSpec& f, uint32_t v) {
  if (v < f.values.size()) {
    return f.values[v];
  }
  return f.width == 1 ? fmt::format("{}", v) : fmt::format("0x{:X}", v);
}

// The fields and bits that differ between two values of a register.
std::vector<std::string> Decode(const std::vector<Span>& spans, uint32_t before, uint32_t after) {
  std::vector<std::string> out;
  for (const Span& span : spans) {
    const uint32_t mask = span.bits == 32 ? 0xFFFFFFFF : (1u << span.bits) - 1;
    const uint32_t b = (before >> span.shift) & mask;
    const uint32_t a = (after >> span.shift) & mask;
    if (a == b) {
      continue;
    }
    uint32_t named = 0;
    if (span.spec != nullptr) {
      for (const sim::FieldSpec& f : span.spec->fields) {
        const uint32_t fmask = f.width == 32 ? 0xFFFFFFFF : (1u << f.width) - 1;
        const uint32_t fb = (b >> f.lsb) & fmask;
        const uint32_t fa = (a >> f.lsb) & fmask;
        named |= fmask << f.lsb;
        if (fb != fa) {
          out.push_back(fmt::format("{}.{} {} -> {}", span.name, f.name, FieldValue(f, fb),
                                    FieldValue(f, fa)));
        }
      }
    }
    // Bits without a name, together on one line.
    std::string set;
    std::string cleared;
    for (unsigned bit = 0; bit < span.bits; ++bit) {
      const uint32_t m = 1u << bit;
      if ((named & m) == 0 && ((a ^ b) & m) != 0) {
        std::string& list = (a & m) != 0 ? set : cleared;
        list += fmt::format("{}{}", list.empty() ? "" : ", ", bit);
      }
    }
    if (!set.empty() || !cleared.empty()) {
      out.push_back(fmt::format("{}{}{}{}", span.name.empty() ? "" : span.name + ": ",
                                set.empty() ? "" : "bits set " + set,
                                !set.empty() && !cleared.empty() ? "; " : "",
                                cleared.empty() ? "" : "bits cleared " + cleared));
    }
  }
  return out;
}

// Every PCI function of the board, whether it answers now or not. This board's bridges forward
// no bus above 15.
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

// Every PCI function with where it sits: bus 0 by its location, a function behind a bridge by
// the bridge's secondary bus now.
std::vector<std::pair<std::string, sim::PciFunction*>> AllFunctions(sim::Board& board) {
  std::vector<std::pair<std::string, sim::PciFunction*>> all;
  for (const auto& [location, f] : board.hw.pci.Attached()) {
    if (f == nullptr) {
      continue;
    }
    all.emplace_back(fmt::format("0:{}.{}", location.first, location.second), f);
    if (auto* bridge = dynamic_cast<sim::PciBridge*>(f)) {
      for (const auto& [child_location, child] : bridge->Children()) {
        all.emplace_back(fmt::format("{}:{}.{}", bridge->SecondaryBus(), child_location.first,
                                     child_location.second),
                         child);
      }
    }
  }
  return all;
}

std::vector<Span> SpansOf(const sim::PciFunction& f, unsigned reg) {
  std::vector<Span> spans;
  for (unsigned i = 0; i < 4; ++i) {
    const sim::RegisterSpec* spec = f.Registers().At(reg + i);
    if (spec == nullptr) {
      continue;
    }
    if (!spans.empty() && spans.back().spec == spec) {
      spans.back().bits += 8;
    } else {
      spans.push_back({spec->name, 8 * i, 8, spec});
    }
  }
  return spans;
}

DeviceState SnapshotDevices(sim::Board& board) {
  DeviceState state;
  const std::set<const sim::PciFunction*> reachable = ReachableFunctions(board);
  for (const auto& entry : AllFunctions(board)) {
    sim::PciFunction* f = entry.second;
    // A function is named by what it is, not by where it sits: a bridge's bus numbers may move.
    const std::string device = f->Name();
    for (unsigned reg = 0; reg < sim::ConfigSpace::kSize; reg += 4) {
      std::vector<Span> spans = SpansOf(*f, reg);
      std::string names;
      for (const Span& s : spans) {
        names += (names.empty() ? " " : "/") + s.name;
      }
      if (spans.empty()) {
        spans.push_back({"", 0, 32});
      }
      Put(state, device, fmt::format("[{:02X}]{}", reg, names), f->Config().Get(reg, 4),
          std::move(spans));
    }
    Put(state, device, "answers configuration cycles", reachable.count(f) != 0,
        {{"answers", 0, 1}});
  }
  if (board.gpio != nullptr) {
    for (unsigned reg = 0; reg < sim::GpioBlock::kSize; reg += 4) {
      const uint32_t value = board.gpio->Get(reg);
      Put(state, "GPIO", fmt::format("0x{:X}", board.gpio->Base() + reg), value,
          {{fmt::format("GPIO 0x{:02X}", reg), 0, 32}});
    }
  }
  if (board.acpi != nullptr) {
    const sim::RegisterMap& acpi = sim::AcpiPmBlock::Map();
    Put(state, "ACPI PM", "GPE0_STS", board.acpi->Gpe0Status(),
        {{"GPE0_STS", 0, 32, acpi.Named("GPE0_STS")}});
    Put(state, "ACPI PM", "GPE0_EN", board.acpi->Gpe0Enable(),
        {{"GPE0_EN", 0, 32, acpi.Named("GPE0_EN")}});
  }
  if (board.window != nullptr) {
    for (unsigned index = 0; index < 256; ++index) {
      const auto i = static_cast<uint8_t>(index);
      const std::string& name = board.window->Name(i);
      Put(state, "EC window", fmt::format("[{:02X}]{}", index, name.empty() ? "" : " " + name),
          board.window->Get(i), {{name, 0, 8, sim::IndexDataWindow::Map().At(index)}});
    }
  }
  if (board.lan != nullptr) {
    const sim::ConfigSpace& io = board.lan->IoRegisters();
    for (const sim::RegisterSpec& r : sim::LanController::IoBlockMap().Registers()) {
      Put(state, "LAN I/O", fmt::format("+{:02X} {}", r.offset, r.name), io.Get(r.offset, r.size),
          {{r.name, 0, 8 * r.size, &r}});
    }
  }
  // The board data fields the modules read and write in place.
  for (const sim::BoardDataField& f : sim::kBoardDataFields) {
    uint32_t value = 0;
    std::memcpy(&value, board.BoardDataArea(f.area) + f.offset, f.width);
    Put(state, fmt::format("board data {}", f.area), fmt::format("[{:X}] {}", f.offset, f.name),
        value, {{f.name, 0, 8 * f.width}});
  }
  if (board.rcba != nullptr) {
    const sim::RegisterSpec* fd = sim::ChipsetConfigBlock::Map().Named("FD");
    Put(state, "chipset configuration", fmt::format("+{:04X} FD", fd->offset),
        board.rcba->FunctionDisable(), {{"FD", 0, 32, fd}});
  }
  if (board.board_signal != nullptr) {
    if (auto level = board.board_signal->Level(66)) {
      Put(state, "board signal", "66", *level, {{"signal 66", 0, 32}});
    }
  }
  return state;
}

std::vector<Change> Changes(const DeviceState& before, const DeviceState& after) {
  std::vector<Change> changes;
  for (const auto& [key, reg] : after) {
    const auto it = before.find(key);
    if (it != before.end() && it->second.value == reg.value) {
      continue;
    }
    Change c{reg.device, reg.reg, std::nullopt, reg.value, {}, reg.bits};
    if (it != before.end()) {
      c.before = it->second.value;
      c.decoded = Decode(reg.spans, it->second.value, reg.value);
    }
    changes.push_back(std::move(c));
  }
  for (const auto& [key, reg] : before) {
    if (after.count(key) == 0) {
      changes.push_back({reg.device, reg.reg, reg.value, std::nullopt, {}, reg.bits});
    }
  }
  return changes;
}

// ---- What a section left on the board besides registers.

struct Marks {
  size_t hobs = 0;
  size_t kbc_bytes = 0;
  size_t smis = 0;
  size_t byte_store_writes = 0;
  size_t boot_script = 0;
  size_t protocols = 0;
  size_t ppis = 0;
  std::map<std::string, std::vector<uint8_t>> variables; // name -> contents
};

Marks MarksOf(sim::Board& board) {
  Marks m;
  m.hobs = board.core.Hobs().size();
  m.kbc_bytes = board.kbc ? board.kbc->Written().size() : 0;
  m.smis = board.smi_port ? board.smi_port->Smis().size() : 0;
  m.byte_store_writes = board.byte_store ? board.byte_store->Writes().size() : 0;
  m.boot_script = board.core.BootScript().size();
  m.protocols = board.core.Protocols().size();
  m.ppis = board.core.Ppis().size();
  for (const auto& [key, variable] : board.core.Variables().All()) {
    m.variables[sim::WideToUtf8(key.first.c_str())] = variable.data;
  }
  return m;
}

std::string BootScriptText(const sim::BootScriptEntry& e) {
  return fmt::format("table {} opcode {} width {} address 0x{:X}: data 0x{:X} mask 0x{:X} ({})",
                     e.table, e.opcode, 8u << e.width, e.address, e.data, e.mask, e.recorder);
}

void AddMarks(sim::Board& board, const Marks& before, Section& s) {
  const auto& protocols = board.core.Protocols();
  for (size_t i = before.protocols; i < protocols.size(); ++i) {
    // The core's own on every image load (the loaded-image protocols) are not the module's doing.
    if (protocols[i].installer == "core") {
      continue;
    }
    s.installed.push_back(
        fmt::format("{} (by {})", sim::GuidName(protocols[i].guid), protocols[i].installer));
  }
  const auto& ppis = board.core.Ppis();
  for (size_t i = before.ppis; i < ppis.size(); ++i) {
    s.installed.push_back(
        fmt::format("PPI {} (by {})", sim::GuidName(ppis[i].guid), ppis[i].installer));
  }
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
    s.hobs.push_back(fmt::format("type {} length {} {} data{}", hobs[i].type, hobs[i].length,
                                 sim::GuidName(name), data));
  }
  if (board.kbc != nullptr) {
    const auto& bytes = board.kbc->Written();
    for (size_t i = before.kbc_bytes; i < bytes.size(); ++i) {
      s.keyboard_controller.push_back(fmt::format("{} 0x{:02X}{}",
                                                  bytes[i].command ? "command" : "data",
                                                  bytes[i].value, bytes[i].taken ? "" : " (lost)"));
    }
  }
  if (board.smi_port != nullptr) {
    const auto& smis = board.smi_port->Smis();
    for (size_t i = before.smis; i < smis.size(); ++i) {
      s.smis.push_back(fmt::format("software SMI 0x{:02X} at {:.3f} ms{}", smis[i].command,
                                   static_cast<double>(smis[i].time_ns) / 1e6,
                                   smis[i].image.empty() ? "" : " by " + smis[i].image));
    }
  }
  if (board.byte_store != nullptr) {
    const auto writes = board.byte_store->Writes();
    for (size_t i = before.byte_store_writes; i < writes.size(); ++i) {
      s.byte_store.push_back(fmt::format("item {} = 0x{:02X}", writes[i].index, writes[i].value));
    }
  }
  const auto& script = board.core.BootScript();
  for (size_t i = before.boot_script; i < script.size(); ++i) {
    s.boot_script.push_back(BootScriptText(script[i]));
  }
  for (const auto& [name, data] : MarksOf(board).variables) {
    const auto it = before.variables.find(name);
    if (it == before.variables.end()) {
      s.variables.push_back(fmt::format("\"{}\" created ({} bytes)", name, data.size()));
      continue;
    }
    if (it->second == data) {
      continue;
    }
    std::string bytes;
    for (size_t i = 0; i < std::max(data.size(), it->second.size()); ++i) {
      const bool had = i < it->second.size();
      const bool has = i < data.size();
      if (had && has && it->second[i] == data[i]) {
        continue;
      }
      bytes +=
          fmt::format(" [{:X}] {} -> {}", i, had ? fmt::format("0x{:02X}", it->second[i]) : "-",
                      has ? fmt::format("0x{:02X}", data[i]) : "-");
    }
    s.variables.push_back(fmt::format("\"{}\" changed ({} bytes):{}", name, data.size(), bytes));
  }
}

bool IsAccess(const sim::TraceEvent& e) {
  switch (e.kind) {
  case sim::TraceKind::kPortRead:
  case sim::TraceKind::kPortWrite:
  case sim::TraceKind::kMmioRead:
  case sim::TraceKind::kMmioWrite:
    return true;
  default:
    return false;
  }
}

struct Counts {
  size_t accesses = 0;
  size_t calls = 0;
};

Counts CountRange(const sim::Trace& trace, size_t first, size_t last, const std::string& image) {
  Counts c;
  const auto& events = trace.Events();
  for (size_t i = first; i < last && i < events.size(); ++i) {
    if (!image.empty() && events[i].image != image) {
      continue;
    }
    if (IsAccess(events[i])) {
      ++c.accesses;
    } else if (events[i].kind == sim::TraceKind::kService) {
      ++c.calls;
    }
  }
  return c;
}

// The last service call an image's entry made that did not succeed, as the trace shows it:
// "LocateProtocol (BOARD_SIGNAL_PROTOCOL) = EFI_NOT_FOUND".
std::string LastFailedCall(const sim::Trace& trace, const sim::LoadedImage& image) {
  const auto& events = trace.Events();
  for (size_t i = std::min(image.entry_last_event, events.size()); i > image.entry_first_event;
       --i) {
    const sim::TraceEvent& e = events[i - 1];
    if (e.kind != sim::TraceKind::kService || e.image != image.Label()) {
      continue;
    }
    const size_t result = e.detail.rfind("= ");
    if (result != std::string::npos && e.detail.compare(result + 2, 4, "EFI_") == 0 &&
        e.detail.compare(result + 2, 11, "EFI_SUCCESS") != 0) {
      return e.name + " " + e.detail;
    }
  }
  return {};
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

std::vector<std::string> PowerOnDevices(sim::Board& board) {
  std::vector<std::string> devices;
  const std::set<const sim::PciFunction*> reachable = ReachableFunctions(board);
  for (const auto& [where, f] : AllFunctions(board)) {
    const uint32_t id = f->Config().Get(0, 4);
    devices.push_back(fmt::format("{} {} {:04X}:{:04X}{}", where, f->Name(), id & 0xFFFF, id >> 16,
                                  reachable.count(f) ? "" : " (does not answer)"));
  }
  if (board.lan != nullptr) {
    const auto base = board.lan->IoBase();
    std::string reach;
    if (base && board.lan_root_port != nullptr &&
        (!board.lan_root_port->ForwardsIo(*base) || board.pci_io == nullptr ||
         board.hw.ports.DeviceAt(*base) != board.pci_io)) {
      reach = " (not reachable now: outside the root port's forwarded I/O window or the PCI I/O "
              "range)";
    }
    devices.push_back(fmt::format("LAN controller I/O block {}{}",
                                  base ? fmt::format("0x{:04X}", *base) : std::string("none"),
                                  reach));
  }
  if (board.rcba != nullptr) {
    devices.push_back(fmt::format("chipset configuration registers, function disable 0x{:08X}",
                                  board.rcba->FunctionDisable()));
  }
  if (board.gpio != nullptr) {
    devices.push_back(fmt::format("GPIO block at 0x{:X}", board.gpio->Base()));
  }
  if (board.acpi != nullptr) {
    devices.push_back(fmt::format("ACPI PM block at 0x{:X}, PM timer at 0x{:X}", board.acpi->Base(),
                                  sim::kPmTimerPort));
  }
  if (board.window != nullptr) {
    devices.push_back(fmt::format("EC index/data window 0xFD70/0xFD74{}",
                                  board.window->responding ? "" : " (not answering)"));
  }
  if (board.ec != nullptr) {
    std::string text = fmt::format("EC on 0x62/0x66, revision {}", board.ec->revision);
    for (unsigned i = 0; i < 2; ++i) {
      const auto& battery = board.ec->batteries[i];
      text += battery.present ? fmt::format("; battery {} \"{}\"", i + 1, battery.identification)
                              : fmt::format("; battery {} absent", i + 1);
    }
    if (!board.ec->responding) {
      text += " (dead: reads all ones)";
    }
    devices.push_back(text);
  }
  if (board.kbc != nullptr) {
    devices.push_back(
        fmt::format("keyboard controller on 0x60/0x64{}", board.kbc->stuck ? " (stuck)" : ""));
  }
  if (board.smi_port != nullptr) {
    devices.push_back("software SMI command port 0xB2");
  }
  if (const BOARD_INFO_PPI* info = board.BoardInfo();
      info && board.missing.count("BOARD_INFO_PPI") == 0) {
    devices.push_back(fmt::format("BOARD_INFO_PPI: board index {}", info->BoardIndex));
  }
  for (const std::string& name : board.missing) {
    devices.push_back(fmt::format("missing: {}", name));
  }
  for (const auto& [key, variable] : board.core.Variables().All()) {
    devices.push_back(fmt::format("variable \"{}\" ({} bytes)", sim::WideToUtf8(key.first.c_str()),
                                  variable.data.size()));
  }
  return devices;
}

class Runner {
public:
  Runner(sim::Board& board, bool trace) : board_(board), trace_(trace) {}

  Account Run(const std::vector<Event>& events) {
    account_.board = board_.name;
    account_.board_description = board_.description;
    account_.images = sim::BackendName(board_.core.backend());
    account_.image_dir = board_.core.backend() == sim::Backend::kHost
                             ? board_.core.ImageDirectory()
                             : board_.core.FirmwareDirectory();
    account_.devices = PowerOnDevices(board_);
    for (const ModuleInfo& m : kModules) {
      Dispatch(m);
    }
    for (const Event& e : events) {
      RunEvent(e);
    }
    account_.hobs = board_.core.Hobs().size();
    account_.boot_script_entries = board_.core.BootScript().size();
    account_.virtual_time_ns = board_.clock.Now();
    account_.trace_events = board_.trace.Size();
    return std::move(account_);
  }

private:
  // Opens a section: the state before, and the trace position.
  struct Open {
    DeviceState state;
    Marks marks;
    size_t first_event;
  };
  Open Begin(Section& s) {
    s.start_ns = board_.clock.Now();
    return {SnapshotDevices(board_), MarksOf(board_), board_.trace.Size()};
  }
  void End(Section& s, const Open& open) {
    s.end_ns = board_.clock.Now();
    AddMarks(board_, open.marks, s);
    s.changes = Changes(open.state, SnapshotDevices(board_));
    const Counts counts = CountRange(board_.trace, open.first_event, board_.trace.Size(), {});
    s.accesses = counts.accesses;
    s.calls = counts.calls;
    if (trace_) {
      const auto& events = board_.trace.Events();
      for (size_t i = open.first_event; i < events.size(); ++i) {
        s.trace.push_back({events[i].time_ns, events[i].image, sim::Trace::Format(events[i])});
      }
    }
    account_.sections.push_back(std::move(s));
  }

  void Dispatch(const ModuleInfo& m) {
    if (!board_.core.ImageExists(m.name)) {
      account_.not_built.push_back(m.name);
      return;
    }
    Section s;
    s.phase = m.kind == sim::ImageKind::kPeim ? "PEI" : "DXE";
    s.title = m.name;
    s.module = m.name;
    const Open open = Begin(s);
    const size_t first_image = board_.core.Images().size();
    if (m.kind == sim::ImageKind::kPeim) {
      board_.core.DispatchPeim(m.name);
    } else {
      board_.core.DispatchDriver(m.name, m.kind);
    }
    const auto& images = board_.core.Images();
    for (size_t i = first_image; i < images.size(); ++i) {
      const sim::LoadedImage& image = *images[i];
      const Counts counts =
          CountRange(board_.trace, image.entry_first_event, image.entry_last_event, image.Label());
      s.entries.push_back(
          {image.Label(), image.entry_ran ? sim::StatusName(image.entry_status) : "not started",
           image.entry_start_ns, image.entry_end_ns, counts.accesses, counts.calls});
    }
    // An entry that failed: a real image's fault or hang, else the last service call of its own
    // that failed says why.
    for (size_t i = first_image; i < images.size(); ++i) {
      const sim::LoadedImage& image = *images[i];
      if (!image.entry_ran || !EFI_ERROR(image.entry_status)) {
        continue;
      }
      if (!image.entry_outcome.Returned()) {
        s.notes.push_back(
            fmt::format("{} did not return: {}", image.Label(), image.entry_outcome.Describe()));
        continue;
      }
      if (const std::string call = LastFailedCall(board_.trace, image); !call.empty()) {
        s.notes.push_back(fmt::format("{} returned {} after {}", image.Label(),
                                      sim::StatusName(image.entry_status), call));
      }
    }
    if (std::string(m.name) == "LanSleepSmm") {
      if (auto* lan = static_cast<LAN_SLEEP_PROTOCOL*>(board_.core.Find(LAN_SLEEP_PROTOCOL_GUID))) {
        s.notes.push_back(fmt::format("LAN_SLEEP_PROTOCOL Config {}", LanConfigText(lan->Config)));
      }
    }
    End(s, open);
  }

  // A runtime event: arrange runs before the state is taken (the board's own doing, outside
  // any module), call is what the section measures.
  void Measure(Section& s, const std::function<void()>& call, bool smi) {
    const Open open = Begin(s);
    if (smi) {
      board_.core.Smi(s.title, call);
    } else {
      call();
    }
    End(s, open);
  }

  // A call into module code; one that does not return (a real image's fault or hang) is the
  // section's result.
  sim::CallOutcome MeasureCall(Section& s, const std::function<sim::CallOutcome()>& call,
                               bool smi) {
    sim::CallOutcome outcome;
    Measure(
        s, [&] { outcome = call(); }, smi);
    if (!outcome.Returned()) {
      account_.sections.back().result = outcome.Describe();
    }
    return outcome;
  }

  template <class Protocol>
  Protocol* Find(const EFI_GUID& guid) {
    return static_cast<Protocol*>(board_.core.Find(guid));
  }

  void NotInstalled(Section& s, const char* protocol) {
    s.what = fmt::format("{} is not installed: nothing to call", protocol);
    s.start_ns = s.end_ns = board_.clock.Now();
    account_.sections.push_back(std::move(s));
  }

  void RunEvent(const Event& e) {
    Section s;
    s.phase = "Runtime";
    s.title = e.text;
    switch (e.kind) {
    case EventKind::kSleep:
    case EventKind::kPolicy: {
      s.module = "LanSleepSmm";
      auto* lan = Find<LAN_SLEEP_PROTOCOL>(LAN_SLEEP_PROTOCOL_GUID);
      if (lan == nullptr) {
        return NotInstalled(s, "LAN_SLEEP_PROTOCOL");
      }
      if (e.kind == EventKind::kSleep) {
        s.what = fmt::format("SMM code calls PrepareForSleep with sleep type {}", e.a);
        auto type = static_cast<uint32_t>(e.a);
        MeasureCall(
            s, [&] { return board_.core.Call(lan->PrepareForSleep, lan, &type); }, true);
      } else {
        s.what = "SMM code calls ApplyPowerPolicy";
        MeasureCall(
            s, [&] { return board_.core.Call(lan->ApplyPowerPolicy, lan); }, true);
      }
      return;
    }
    case EventKind::kRestore: {
      s.module = "CardReaderSmm";
      auto* reader = Find<CARD_READER_RESTORE_PROTOCOL>(CARD_READER_RESTORE_PROTOCOL_GUID);
      if (reader == nullptr) {
        return NotInstalled(s, "CARD_READER_RESTORE_PROTOCOL");
      }
      s.what = "SMM code calls the card reader's Restore";
      const sim::CallOutcome outcome = MeasureCall(
          s, [&] { return board_.core.Call(reader->Restore); }, true);
      if (outcome.Returned()) {
        account_.sections.back().result = sim::StatusName(outcome.value);
      }
      return;
    }
    case EventKind::kBattery: {
      s.module = "BatteryIdDxe";
      auto* battery = Find<BATTERY_ID_PROTOCOL>(BATTERY_ID_PROTOCOL_GUID);
      if (battery == nullptr) {
        return NotInstalled(s, "BATTERY_ID_PROTOCOL");
      }
      s.what = fmt::format("a boot-time caller asks QueryBatteryMatch({})", e.a);
      const uint64_t type = e.a;
      const sim::CallOutcome outcome = MeasureCall(
          s, [&] { return board_.core.Call(battery->QueryBatteryMatch, type); }, false);
      if (outcome.Returned()) {
        account_.sections.back().result = fmt::format("answer {}", outcome.value);
      }
      return;
    }
    case EventKind::kDeviceFlag: {
      s.module = "DeviceFlagDxe";
      auto* flag = Find<const uint8_t>(DEVICE_FLAG_PROTOCOL_GUID);
      if (flag == nullptr) {
        return NotInstalled(s, "DEVICE_FLAG_PROTOCOL");
      }
      s.what = "a boot-time caller reads DEVICE_FLAG_PROTOCOL";
      Measure(
          s, [] {}, false);
      account_.sections.back().result = fmt::format("flag {}", *flag);
      return;
    }
    case EventKind::kResume: {
      s.what = "power comes back after S3: the card reader and the chipset configuration "
               "registers are at their power-on values, then the S3 boot script is replayed";
      size_t replayed = 0;
      Measure(
          s,
          [this, &replayed] {
            for (sim::CardReaderFunction* fn : {board_.card_reader_fn0, board_.card_reader_fn1}) {
              if (fn != nullptr) {
                fn->PowerOnReset();
              }
            }
            if (board_.rcba != nullptr) {
              board_.rcba->PowerOnReset();
            }
            replayed = sim::ReplayBootScript(board_.core);
          },
          false);
      account_.sections.back().notes.push_back(
          fmt::format("boot script: {} entries replayed", replayed));
      return;
    }
    case EventKind::kLanPme:
    case EventKind::kLanWake: {
      if (board_.lan == nullptr) {
        s.what = "the board has no LAN controller";
        account_.sections.push_back(std::move(s));
        return;
      }
      sim::LanController* lan = board_.lan;
      if (e.kind == EventKind::kLanWake) {
        s.what = "the LAN controller sees a wake event";
        Measure(
            s, [lan] { lan->AssertPme(); }, false);
        return;
      }
      s.what = e.a ? "the operating system's LAN driver arms the controller's wake (PME enable)"
                   : "the operating system's LAN driver disarms the controller's wake";
      const bool on = e.a != 0;
      Measure(
          s,
          [lan, on] {
            sim::ConfigSpace& c = lan->Config();
            const unsigned pmcsr = lan->Pm().PmcsrOffset();
            const uint32_t value = c.Get(pmcsr, 2);
            c.Set(pmcsr, 2,
                  on ? value | sim::PciPowerManagement::kPmeEnable
                     : value & ~uint32_t{sim::PciPowerManagement::kPmeEnable});
          },
          false);
      return;
    }
    case EventKind::kSetup: {
      auto& vars = board_.core.Variables();
      const sim::Variable* setup = vars.Find(u"Setup", SETUP_VARIABLE_GUID);
      if (setup == nullptr || e.a >= setup->data.size()) {
        s.what = setup == nullptr ? "the board has no \"Setup\" variable: nothing changed"
                                  : fmt::format("\"Setup\" has {} bytes: offset 0x{:X} is past "
                                                "its end, nothing changed",
                                                setup->data.size(), e.a);
        account_.sections.push_back(std::move(s));
        return;
      }
      s.what = fmt::format("the setup menu changes \"Setup\" byte 0x{:X}: 0x{:02X} -> 0x{:02X}",
                           e.a, setup->data[e.a], e.b);
      std::vector<uint8_t> data = setup->data;
      data[e.a] = static_cast<uint8_t>(e.b);
      const uint32_t attributes = setup->attributes;
      Measure(
          s,
          [&vars, attributes, &data] {
            vars.Put(u"Setup", SETUP_VARIABLE_GUID, attributes, std::move(data));
          },
          false);
      return;
    }
    case EventKind::kBoardData: {
      s.what = fmt::format("board data area {} byte 0x{:X} takes 0x{:02X}", e.a, e.b, e.c);
      uint8_t* area = board_.BoardDataArea(static_cast<unsigned>(e.a));
      const auto offset = static_cast<size_t>(e.b);
      const auto value = static_cast<uint8_t>(e.c);
      Measure(
          s, [area, offset, value] { area[offset] = value; }, false);
      return;
    }
    case EventKind::kAdvance: {
      s.what = fmt::format("{} us of virtual time pass", e.a);
      const uint64_t us = e.a;
      Measure(
          s, [this, us] { board_.clock.AdvanceMicroseconds(us); }, false);
      return;
    }
    }
  }

  sim::Board& board_;
  bool trace_;
  Account account_;
};

} // namespace

Account Simulate(sim::Board& board, const std::vector<Event>& events, bool trace) {
  return Runner(board, trace).Run(events);
}

} // namespace boardsim
