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
#include "marks.h"
#include "power_on.h"
#include "protocols/battery_id.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"
#include "snapshot.h"

namespace boardsim {

const std::vector<ModuleInfo> kModules = {
    {"BoardPpiPei", sim::ImageKind::kPeim},        {"CardReaderDxe", sim::ImageKind::kDxeDriver},
    {"BatteryIdDxe", sim::ImageKind::kDxeDriver},  {"KbcSetupDxe", sim::ImageKind::kDxeDriver},
    {"DeviceFlagDxe", sim::ImageKind::kDxeDriver}, {"LanSleepSmm", sim::ImageKind::kSmmDriver},
    {"CardReaderSmm", sim::ImageKind::kSmmDriver},
};

namespace {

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
    const std::string_view detail = e.text;
    const size_t result = detail.rfind("= ");
    if (result != std::string::npos && detail.compare(result + 2, 4, "EFI_") == 0 &&
        detail.compare(result + 2, 11, "EFI_SUCCESS") != 0) {
      return fmt::format("{} {}", e.name, detail);
    }
  }
  return {};
}

// What the account says of an interface a module installs, beyond its name: the configuration
// a protocol publishes in its own fields.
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

struct InterfaceNote {
  EFI_GUID guid;
  std::string (*text)(const void* interface);
};
const InterfaceNote kInterfaceNotes[] = {
    {LAN_SLEEP_PROTOCOL_GUID,
     [](const void* interface) {
       return fmt::format("LAN_SLEEP_PROTOCOL Config {}",
                          LanConfigText(static_cast<const LAN_SLEEP_PROTOCOL*>(interface)->Config));
     }},
};

class Runner {
public:
  Runner(sim::Board& board, const SimulateOptions& options) : board_(board), trace_(options.trace) {
    if (options.changes) {
      snapshots_.emplace(board_);
    }
  }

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
    size_t dropped_events = 0;
    for (const Event& e : events) {
      RunEvent(e);
      // Each event's section has taken its counts (and its lines, with --trace) from the trace;
      // without --trace nothing reads it again, so a long script does not keep every access of
      // the run in memory.
      if (!trace_) {
        dropped_events += board_.trace.Size();
        board_.trace.Clear();
      }
    }
    account_.hobs = board_.core.Hobs().size();
    account_.boot_script_entries = board_.core.BootScript().size();
    account_.virtual_time_ns = board_.clock.Now();
    account_.trace_events = dropped_events + board_.trace.Size();
    return std::move(account_);
  }

private:
  // Opens a section: the state before, and the trace position.
  struct Open {
    DeviceSnapshots::State state;
    Marks marks;
    size_t first_event;
    size_t first_call_out = 0;
  };
  Open Begin(Section& s) {
    s.start_ns = board_.clock.Now();
    return {snapshots_ ? snapshots_->Take() : DeviceSnapshots::State{}, MarksOf(board_),
            board_.trace.Size(), board_.core.CallOuts().size()};
  }
  void End(Section& s, const Open& open) {
    s.end_ns = board_.clock.Now();
    // What SMM code reached outside SMRAM meanwhile, one note each.
    const auto& call_outs = board_.core.CallOuts();
    for (size_t i = open.first_call_out; i < call_outs.size(); ++i) {
      s.notes.push_back(
          fmt::format("call-out from {}: {}", call_outs[i].caller, call_outs[i].What()));
    }
    account_.call_outs += call_outs.size() - open.first_call_out;
    AddMarks(board_, open.marks, s);
    if (snapshots_) {
      s.changes = snapshots_->Changes(open.state, snapshots_->Take());
    }
    const Counts counts = CountRange(board_.trace, open.first_event, board_.trace.Size(), {});
    s.accesses = counts.accesses;
    s.calls = counts.calls;
    if (trace_) {
      const auto& events = board_.trace.Events();
      for (size_t i = open.first_event; i < events.size(); ++i) {
        s.trace.push_back(
            {events[i].time_ns, std::string(events[i].image), sim::Trace::Format(events[i])});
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
    try {
      if (m.kind == sim::ImageKind::kPeim) {
        board_.core.DispatchPeim(m.name);
      } else {
        board_.core.DispatchDriver(m.name, m.kind);
      }
    } catch (const std::runtime_error& e) {
      // A file the loader refuses (damaged, truncated, not an image) is not started, and the
      // dispatch goes on with the next module, as a firmware core's would.
      s.notes.push_back(fmt::format("{} was not loaded: {}", m.name, e.what()));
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
    const auto& protocols = board_.core.Protocols();
    for (size_t i = open.marks.protocols; i < protocols.size(); ++i) {
      for (const InterfaceNote& note : kInterfaceNotes) {
        if (GuidEquals(protocols[i].guid, note.guid)) {
          s.notes.push_back(note.text(protocols[i].interface));
        }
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
          s, [lan, on] { lan->Pm().SetPmeEnable(on); }, false);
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
  std::optional<DeviceSnapshots> snapshots_; // none when the register changes are left out
  Account account_;
};

} // namespace

Account Simulate(sim::Board& board, const std::vector<Event>& events,
                 const SimulateOptions& options) {
  return Runner(board, options).Run(events);
}

} // namespace boardsim
