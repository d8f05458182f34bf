#include "run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "board/board_data.h"
#include "board/setup_variable.h"
#include "cause.h"
#include "marks.h"
#include "power_on.h"
#include "protocols/battery_id.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"
#include "sim/base/names.h"
#include "snapshot.h"

namespace boardsim {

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
  const char* name;
  size_t size; // bytes of the interface the note reads
  std::string (*text)(const void* interface);
};
const InterfaceNote kInterfaceNotes[] = {
    {LAN_SLEEP_PROTOCOL_GUID, "LAN_SLEEP_PROTOCOL", sizeof(LAN_SLEEP_PROTOCOL),
     [](const void* interface) {
       return fmt::format("LAN_SLEEP_PROTOCOL Config {}",
                          LanConfigText(static_cast<const LAN_SLEEP_PROTOCOL*>(interface)->Config));
     }},
};

class Runner {
public:
  Runner(sim::Board& board, const SimulateOptions& options)
      : board_(board), trace_(options.trace), mode_(options.dispatch), volume_(options.volume),
        account_(options.progress != nullptr ? *options.progress : own_account_) {
    if (options.changes) {
      snapshots_.emplace(board_, options.changes_of);
      every_register_ = options.changes_of.empty();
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
    account_.dispatch = mode_ == sim::DispatchMode::kAll ? "all" : "dependency";
    account_.volume = volume_;
    DispatchPhase(true);
    DispatchPhase(false);
    // Every event the run recorded: those kept, and those a full trace only counted.
    const auto recorded = [this] { return board_.trace.Size() + board_.trace.Dropped(); };
    uint64_t cleared_events = 0;
    for (const Event& e : events) {
      RunEvent(e);
      // Each event's section has taken its counts (and its lines, with --trace) from the trace;
      // without --trace nothing reads it again, so a long script does not keep every access of
      // the run in memory.
      if (!trace_) {
        cleared_events += recorded();
        board_.trace.Clear();
      }
    }
    account_.hobs = board_.core.Hobs().size();
    account_.boot_script_entries = board_.core.BootScript().size();
    account_.virtual_time_ns = board_.clock.Now();
    account_.trace_events = cleared_events + recorded();
    return &account_ == &own_account_ ? std::move(own_account_) : account_;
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
      const sim::CallOut& c = call_outs[i];
      const char* kind = c.kind == sim::CallOutKind::kBootService ? "boot-service"
                         : c.kind == sim::CallOutKind::kCall      ? "call"
                         : c.kind == sim::CallOutKind::kFetch     ? "fetch"
                                                                  : "data";
      s.call_outs.push_back({c.time_ns, kind, c.caller, c.caller_at, c.target, c.target_name,
                             c.in_entry, fmt::format("call-out from {}: {}", c.caller, c.What())});
      s.notes.push_back(s.call_outs.back().text);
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
        s.trace.push_back(LineOf(events[i]));
      }
    }
    account_.sections.push_back(std::move(s));
  }

  // One phase's dispatcher over the modules of the volume that are built: PEI, then DXE.
  void DispatchPhase(bool pei) {
    const std::vector<const sim::PlatformModule*> modules =
        sim::PhaseModules(board_.core, pei, &account_.not_built, volume_);
    const char* phase = pei ? "PEI" : "DXE";
    const sim::DispatchOutcome outcome =
        sim::Dispatch(board_.core, modules, pei, mode_,
                      [this, phase](const sim::DispatchOutcome::Started& started) {
                        account_.dispatched.push_back(
                            {started.module->name, phase, started.pass, started.expression_true});
                        Start(*started.module, phase, started);
                      });
    for (const sim::DispatchOutcome::Waiting& w : outcome.not_dispatched) {
      NotDispatched n{w.module->name, phase, w.evaluation.error, {}};
      for (const EFI_GUID& guid : w.evaluation.absent) {
        n.waits_for.push_back({sim::GuidName(guid), WhyAbsent(guid)});
      }
      account_.not_dispatched.push_back(std::move(n));
    }
  }

  // Why a GUID a module waits for is not installed: a module of the volume that produces it did
  // not (not built, not dispatched, or its entry did not install it), the board lacks it, or
  // nothing on this board produces it.
  std::string WhyAbsent(const EFI_GUID& guid) const {
    for (const sim::PlatformModule& m : sim::PlatformModules()) {
      for (const sim::NamedGuid& produced : m.produces) {
        if (!GuidEquals(produced.guid, guid)) {
          continue;
        }
        const auto started = std::find_if(account_.dispatched.begin(), account_.dispatched.end(),
                                          [&m](const Dispatched& d) { return d.module == m.name; });
        if (started != account_.dispatched.end()) {
          return fmt::format("{} produces it, but its entry did not install it", m.name);
        }
        if (std::find(account_.not_built.begin(), account_.not_built.end(), m.name) !=
            account_.not_built.end()) {
          return fmt::format("{} produces it, but its image is not built", m.name);
        }
        return fmt::format("{} produces it, but was not dispatched either", m.name);
      }
    }
    if (const std::string name = board_.BoardProductName(guid); !name.empty()) {
      return board_.missing.count(name) != 0
                 ? "the board does not provide it (\"missing\" in the board file)"
                 : "the board provides it, but it was taken away";
    }
    return "nothing on this board produces it: neither the board nor a module of this volume";
  }

  void Start(const sim::PlatformModule& m, const char* phase,
             const sim::DispatchOutcome::Started& started) {
    Section s;
    s.phase = phase;
    s.title = m.name;
    s.module = m.name;
    if (!started.expression_true) {
      std::string waits;
      for (const EFI_GUID& guid : started.evaluation.absent) {
        waits += (waits.empty() ? "" : ", ") + sim::GuidName(guid);
      }
      s.notes.push_back(fmt::format("started although its dependency expression is false{}{}",
                                    waits.empty() ? "" : ": it waits for ",
                                    waits.empty() ? started.evaluation.error : waits));
    }
    const Open open = Begin(s);
    const size_t first_image = board_.core.Images().size();
    try {
      sim::StartModule(board_.core, m);
    } catch (const std::runtime_error& e) {
      // A file the loader refuses (damaged, truncated, not an image) is not started, and the
      // dispatch goes on with the next module, as a firmware core's would.
      s.notes.push_back(fmt::format("{} was not loaded: {}", m.name, e.what()));
    }
    const auto& images = board_.core.Images();
    for (size_t i = first_image; i < images.size(); ++i) {
      const sim::LoadedImage& image = *images[i];
      if (image.image->Kind() == sim::Backend::kReal) {
        account_.loads.push_back({image.Label(), image.image->RvaBase(), image.image->Size(),
                                  image.image->Path(), image.companion});
      }
      const Counts counts =
          CountRange(board_.trace, image.entry_first_event, image.entry_last_event, image.Label());
      s.entries.push_back({image.Label(),
                           image.entry_ran ? sim::StatusName(image.entry_status) : "not started",
                           image.entry_start_ns, image.entry_end_ns, counts.accesses, counts.calls,
                           image.entry_outcome.end, DesignedEnd(image)});
      // What the entry found absent: a later call may refuse on it with nothing in its own trace.
      if (image.entry_ran) {
        if (std::optional<Cause> read = UnansweredRead(board_.trace, image.entry_first_event,
                                                       image.entry_last_event, image.Label())) {
          read->image = image.Label();
          entry_findings_[image.name] = *read;
        }
      }
    }
    // An entry that failed: a real image's fault or hang, else what its trace says caused it.
    for (size_t i = first_image; i < images.size(); ++i) {
      const sim::LoadedImage& image = *images[i];
      if (!image.entry_ran || !EFI_ERROR(image.entry_status)) {
        continue;
      }
      if (DesignedEnd(image)) {
        continue;
      }
      if (!image.entry_outcome.Returned()) {
        s.notes.push_back(
            fmt::format("{} did not return: {}", image.Label(), image.entry_outcome.Describe()));
        continue;
      }
      Cause cause = FailureCause(board_.trace, image.entry_first_event, image.entry_last_event,
                                 image.Label(), image.entry_status);
      cause.image = image.Label();
      s.notes.push_back(fmt::format("{} returned {}; {}", image.Label(),
                                    sim::StatusName(image.entry_status), cause.Note()));
      s.causes.push_back(std::move(cause));
    }
    const auto& protocols = board_.core.Protocols();
    for (size_t i = open.marks.protocols; i < protocols.size(); ++i) {
      for (const InterfaceNote& note : kInterfaceNotes) {
        if (!GuidEquals(protocols[i].guid, note.guid)) {
          continue;
        }
        if (Readable(protocols[i].interface, note.size)) {
          s.notes.push_back(note.text(protocols[i].interface));
        } else {
          s.notes.push_back(
              fmt::format("{} interface at 0x{:X}: not read, the board cannot read it", note.name,
                          reinterpret_cast<uintptr_t>(protocols[i].interface)));
        }
      }
    }
    End(s, open);
  }

  // A Framework SMM driver's boot-time copy has done its work once the SMM core started its
  // SMRAM copy, and ends with an error so that the boot-time copy is unloaded.
  bool DesignedEnd(const sim::LoadedImage& image) const {
    const sim::LoadedImage* smram = board_.core.FindImage(image.name, true);
    return image.entry_ran && EFI_ERROR(image.entry_status) &&
           image.kind == sim::ImageKind::kSmmDriver && !image.smram && smram != nullptr &&
           smram->entry_ran;
  }

  // What a module function gives back: nothing (the result register then holds whatever it
  // last held), a value, or an EFI_STATUS.
  enum class Returns { kNothing, kValue, kStatus };
  static ModuleCall Called(const char* function, const sim::CallOutcome& outcome, Returns returns) {
    ModuleCall call{function, outcome.end, std::nullopt};
    if (outcome.Returned() && returns != Returns::kNothing) {
      call.value = outcome.value;
    }
    return call;
  }

  // A trace event as the account keeps it: its text, and the same as a record.
  TraceLine LineOf(const sim::TraceEvent& e) const {
    TraceLine t{.time_ns = e.time_ns,
                .image = std::string(e.image),
                .text = sim::Trace::Format(e),
                .kind = sim::TraceKindName(e.kind),
                .reg = std::string(e.name)};
    const sim::RegisterSource* source = nullptr;
    switch (e.kind) {
    case sim::TraceKind::kPortRead:
    case sim::TraceKind::kPortWrite:
      t.port = e.address;
      source = dynamic_cast<const sim::RegisterSource*>(
          board_.hw.ports.DeviceAt(static_cast<uint16_t>(e.address)));
      break;
    case sim::TraceKind::kMmioRead:
    case sim::TraceKind::kMmioWrite:
      t.address = e.address;
      for (const sim::MmioBus::Window& w : board_.hw.mmio.Windows()) {
        if (e.address >= w.base && e.address - w.base < w.size) {
          source = dynamic_cast<const sim::RegisterSource*>(w.device);
        }
      }
      break;
    case sim::TraceKind::kConfigRead:
    case sim::TraceKind::kConfigWrite: {
      t.pci = PciPlace{static_cast<unsigned>(e.address >> 16) & 0xFF,
                       static_cast<unsigned>(e.address >> 11) & 0x1F,
                       static_cast<unsigned>(e.address >> 8) & 0x7};
      t.offset = static_cast<unsigned>(e.address & 0xFF);
      // The register names follow the function's own name ("LAN PMCSR").
      if (const sim::PciFunction* fn =
              board_.hw.pci.Route(t.pci->bus, t.pci->device, t.pci->function);
          fn != nullptr && t.reg.starts_with(fn->Name())) {
        t.device = fn->Name();
        t.reg = t.reg.substr(std::min(t.reg.size(), fn->Name().size() + 1));
      }
      if (e.access == sim::AccessDetail::kChange) {
        t.before = e.before;
        t.after = e.after;
      }
      break;
    }
    case sim::TraceKind::kService:
    case sim::TraceKind::kNote:
      break;
    }
    if (source != nullptr) {
      t.device = source->SourceName();
    }
    const bool access = e.kind != sim::TraceKind::kService && e.kind != sim::TraceKind::kNote;
    if (access) {
      t.path = e.path == sim::AccessPath::kSmmIo    ? "smm"
               : e.path == sim::AccessPath::kDirect ? "direct"
                                                    : "board";
      t.width = e.width;
      t.value = e.value;
    }
    if (e.access != sim::AccessDetail::kChange) {
      t.detail = e.Detail();
    }
    if (e.pc != 0) {
      t.pc = e.pc;
      if (sim::Cpu* cpu = board_.core.cpu()) {
        if (const sim::Cpu::Place* at =
                // A service call and an access through the SMM CPU I/O service carry the
                // call's return address; a direct IN, OUT or memory access its instruction's.
            cpu->KeptPlace(e.pc, e.kind == sim::TraceKind::kService ||
                                     e.path == sim::AccessPath::kSmmIo)) {
          t.code_image = at->image;
          t.rva = at->rva;
          if (at->source) {
            t.function = at->source->function;
            t.file = at->source->file;
            t.line = at->source->line;
            t.inlined_into = at->source->outer;
          }
        }
      }
    }
    return t;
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

  // A call into module code (`function`, by its name); one that does not return (a real image's
  // fault or hang) is the section's result.
  // returns: what the function gives back; an EFI_STATUS that is an error gets its cause.
  sim::CallOutcome MeasureCall(Section& s, const char* function,
                               const std::function<sim::CallOutcome()>& call, bool smi,
                               Returns returns) {
    sim::CallOutcome outcome;
    const size_t first = board_.trace.Size();
    Measure(
        s, [&] { outcome = call(); }, smi);
    Section& done = account_.sections.back();
    done.module_calls.push_back(Called(function, outcome, returns));
    const bool returns_status = returns == Returns::kStatus;
    if (!outcome.Returned()) {
      done.result = outcome.Describe();
      Result("did_not_return", outcome.Describe());
    }
    // The section holds this one call, so every access in it is the call's. An error status
    // gets its cause; an answer given after a device stopped answering, the wait that gave up.
    const bool failed = returns_status && outcome.Returned() && EFI_ERROR(outcome.value);
    std::optional<Cause> cause =
        failed ? FailureCause(board_.trace, first, board_.trace.Size(), {}, outcome.value)
               : ExhaustedDeviceWait(board_.trace, first, board_.trace.Size(), {});
    // A refusal with nothing in the call's own trace was decided by what the entry found.
    if (const auto finding = entry_findings_.find(done.module);
        failed && cause->kind == "unexplained" && finding != entry_findings_.end()) {
      cause = finding->second;
      cause->kind = "entry-finding";
      cause->text = fmt::format("{} decided on what its entry found: the entry of {} found {}",
                                function, finding->second.image, finding->second.text);
    }
    if (cause) {
      cause->call = function;
      done.notes.push_back(cause->Note());
      done.causes.push_back(std::move(*cause));
    }
    return outcome;
  }

  // Whether the board can read `size` bytes at `p`: a module may install a NULL interface (UEFI
  // allows one) or hand over a pointer into memory the simulator does not share. On the host
  // back-end an interface lies in the module's own loaded image, so only NULL is refused there.
  bool Readable(const void* p, size_t size) const {
    if (p == nullptr) {
      return false;
    }
    const sim::Cpu* cpu = board_.core.cpu();
    return cpu == nullptr || cpu->Shared(reinterpret_cast<uint64_t>(p), size);
  }

  // The first interface installed for `guid`, when the board can read the whole of it.
  template <class Protocol>
  Protocol* Find(const EFI_GUID& guid) {
    void* interface = board_.core.Find(guid);
    return Readable(interface, sizeof(Protocol)) ? static_cast<Protocol*>(interface) : nullptr;
  }

  // A protocol the event needs is not there to call: not installed, or installed with an
  // interface the board cannot read.
  void NotInstalled(Section& s, const char* protocol, const EFI_GUID& guid) {
    const auto& installed = board_.core.Protocols();
    const auto found = std::find_if(installed.begin(), installed.end(),
                                    [&](const auto& p) { return GuidEquals(p.guid, guid); });
    if (found == installed.end()) {
      s.what = fmt::format("{} is not installed: nothing to call", protocol);
    } else {
      s.what =
          fmt::format("{} is installed by {} with an interface at 0x{:X} that the board "
                      "cannot read: nothing to call",
                      protocol, found->installer, reinterpret_cast<uintptr_t>(found->interface));
    }
    s.start_ns = s.end_ns = board_.clock.Now();
    account_.sections.push_back(std::move(s));
  }

  // Why the LAN controller cannot take an event now, or empty: absent, its root port switched
  // off (no power behind it), or, for a configuration cycle, a port that does not forward it (in
  // D3hot, or without the bus).
  std::string LanUnreachable(bool config_cycle) const {
    if (!board_.lan->present) {
      return "the LAN controller is absent (it reads all ones)";
    }
    if (sim::PchRootPort* port = board_.lan_root_port; port != nullptr) {
      for (unsigned n = 0; n < board_.root_ports.size(); ++n) {
        if (board_.root_ports[n] == port && board_.rcba != nullptr &&
            board_.rcba->RootPortDisabled(n)) {
          return fmt::format("the LAN controller's root port 0:28.{} is switched off (function "
                             "disable), so the controller has no power",
                             n);
        }
      }
      if (config_cycle && port->PowerState() != 0) {
        return fmt::format("the LAN controller's root port is in D{}{}: it forwards no "
                           "configuration cycle to the controller",
                           port->PowerState(), port->PowerState() == 3 ? "hot" : "");
      }
    }
    if (config_cycle && ReachableFunctions(board_).count(board_.lan) == 0) {
      return "the LAN controller does not answer configuration cycles where its root port "
             "forwards them";
    }
    return {};
  }

  // Snapshots of every register of the board: the run's own when it keeps every register, else
  // ones laid out in `own` for this one use.
  const DeviceSnapshots& EveryRegister(std::optional<DeviceSnapshots>& own) {
    return snapshots_ && every_register_ ? *snapshots_ : own.emplace(board_);
  }

  // An expect line: compared now, kept in the account's expectations, and shown as a section of
  // its own at its place in the script.
  void Expect(Section& s, const Expectation& x) {
    ExpectOutcome outcome{s.title, false, fmt::format("{} {}", x.equal ? "==" : "!=", x.value), ""};
    using sim::Lower;
    bool equal = false;
    bool compared = true;
    switch (x.kind) {
    case Expectation::Kind::kDispatched: {
      const auto started =
          std::find_if(account_.dispatched.begin(), account_.dispatched.end(),
                       [&](const Dispatched& d) { return Lower(d.module) == Lower(x.subject); });
      outcome.expected = "dispatched";
      outcome.got = started != account_.dispatched.end() ? "dispatched" : "not dispatched";
      equal = started != account_.dispatched.end();
      break;
    }
    case Expectation::Kind::kResult: {
      const auto last =
          std::find_if(account_.sections.rbegin(), account_.sections.rend(), [&](const Section& e) {
            return e.phase == "Runtime" && !e.result_fields.empty() &&
                   Lower(e.result_fields[0].text) == Lower(x.subject);
          });
      if (last == account_.sections.rend()) {
        outcome.got = fmt::format("no \"{}\" event ran before it", x.subject);
        compared = false;
        break;
      }
      outcome.got = last->result.value_or("no result");
      // The whole result ("EFI_SUCCESS"), or a number against its last word ("answer 1").
      const size_t space = outcome.got.rfind(' ');
      const std::optional<uint64_t> number = sim::ParseNumberText(x.value);
      equal = Lower(outcome.got) == Lower(x.value) ||
              (number && sim::ParseNumberText(outcome.got.substr(space + 1)) == number);
      break;
    }
    case Expectation::Kind::kRegister: {
      std::optional<DeviceSnapshots> own;
      const DeviceSnapshots& snapshots = EveryRegister(own);
      std::string error;
      const std::optional<DeviceSnapshots::Reading> reading =
          snapshots.Read(x.subject, x.name, error);
      if (!reading) {
        outcome.got = error;
        compared = false;
        break;
      }
      std::optional<uint64_t> want = sim::ParseNumberText(x.value);
      if (!want && reading->field != nullptr) {
        for (size_t i = 0; i < reading->field->values.size(); ++i) {
          if (Lower(reading->field->values[i]) == Lower(x.value)) {
            want = i;
          }
        }
      }
      outcome.got = fmt::format("0x{:X}", reading->value);
      if (reading->field != nullptr && reading->value < reading->field->values.size()) {
        outcome.got += fmt::format(" ({})", reading->field->values[reading->value]);
      }
      if (!want) {
        outcome.got = fmt::format("{} is {}, and \"{}\" is neither a number nor a name of its "
                                  "values",
                                  reading->name, outcome.got, x.value);
        compared = false;
        break;
      }
      equal = reading->value == *want;
      break;
    }
    }
    outcome.held = compared && equal == x.equal;
    s.what = outcome.held
                 ? fmt::format("holds: got {}", outcome.got)
                 : fmt::format("FAILED: expected {}, got {}", outcome.expected, outcome.got);
    s.start_ns = s.end_ns = board_.clock.Now();
    account_.sections.push_back(std::move(s));
    Result("held", outcome.held ? 1 : 0);
    Result("got", outcome.got);
    account_.expectations.push_back(std::move(outcome));
  }

  // A whole S3 cycle as the platform runs it, each step's register state kept, then every
  // register whose value after resume differs from its value before the suspend, with the step
  // that changed it last. A value the power loss took and that no step gave back, or that a
  // restoring step (the boot script, Restore) gave back differently, is lost; a register the power
  // loss did not touch is not lost, whatever a restoring step wrote to it (a Restore that puts
  // back what an earlier resume without one had left at power-on values restores, it loses
  // nothing); what the sleep entry and the power policy set on purpose is listed as changed by
  // them.
  void RunS3(Section& s) {
    s.what = "the platform goes through S3: PrepareForSleep(3) in an SMI, power loss, the S3 boot "
             "script replayed, the card reader's Restore and ApplyPowerPolicy in SMIs";
    std::optional<DeviceSnapshots> own;
    const DeviceSnapshots& snapshots = EveryRegister(own);
    std::vector<std::pair<std::string, DeviceSnapshots::State>> steps;
    steps.emplace_back("", snapshots.Take());
    std::vector<std::string> notes;
    std::vector<ModuleCall> calls;
    auto smi_call = [&](const char* step, Returns returns,
                        const std::function<sim::CallOutcome()>& call) {
      sim::CallOutcome outcome;
      board_.core.Smi(fmt::format("s3: {}", step), [&] { outcome = call(); });
      calls.push_back(Called(step, outcome, returns));
      if (!outcome.Returned()) {
        notes.push_back(fmt::format("{} did not return: {}", step, outcome.Describe()));
      }
      return outcome;
    };
    const Open open = Begin(s);
    auto* lan = Find<LAN_SLEEP_PROTOCOL>(LAN_SLEEP_PROTOCOL_GUID);
    auto* reader = Find<CARD_READER_RESTORE_PROTOCOL>(CARD_READER_RESTORE_PROTOCOL_GUID);
    size_t power_loss = 0;
    for (const sim::S3Step step : sim::kS3Cycle) {
      switch (step) {
      case sim::S3Step::kSleepEntry:
        if (lan != nullptr) {
          uint32_t type = 3;
          smi_call("PrepareForSleep(3)", Returns::kNothing,
                   [&] { return board_.core.Call(lan->PrepareForSleep, lan, &type); });
        } else {
          notes.push_back("LAN_SLEEP_PROTOCOL is not installed: no sleep entry, no power policy");
        }
        steps.emplace_back("PrepareForSleep(3)", snapshots.Take());
        break;
      case sim::S3Step::kPowerLoss:
        if (const std::vector<std::string> unpowered = board_.LoseS3Power(); !unpowered.empty()) {
          notes.push_back(fmt::format("power loss: {}", fmt::join(unpowered, ", ")));
        }
        power_loss = steps.size();
        steps.emplace_back("power loss", snapshots.Take());
        break;
      case sim::S3Step::kBootScriptReplay:
        notes.push_back(
            fmt::format("boot script: {} entries replayed", board_.ReplayS3BootScript()));
        steps.emplace_back("S3 boot-script replay", snapshots.Take());
        break;
      case sim::S3Step::kCardReaderRestore:
        if (reader != nullptr) {
          const sim::CallOutcome outcome = smi_call(
              "Restore", Returns::kStatus, [&] { return board_.core.Call(reader->Restore); });
          if (outcome.Returned()) {
            notes.push_back(fmt::format("Restore returned {}", sim::StatusName(outcome.value)));
          }
        } else {
          notes.push_back("CARD_READER_RESTORE_PROTOCOL is not installed: nothing restores the "
                          "card reader");
        }
        steps.emplace_back("Restore", snapshots.Take());
        break;
      case sim::S3Step::kPowerPolicy:
        if (lan != nullptr) {
          smi_call("ApplyPowerPolicy", Returns::kNothing,
                   [&] { return board_.core.Call(lan->ApplyPowerPolicy, lan); });
        }
        steps.emplace_back("ApplyPowerPolicy", snapshots.Take());
        break;
      }
    }
    End(s, open);

    Section& done = account_.sections.back();
    done.notes.insert(done.notes.end(), notes.begin(), notes.end());
    done.module_calls = std::move(calls);
    done.changes = snapshots.Changes(steps.front().second, steps.back().second);
    std::vector<std::set<std::pair<std::string, std::string>>> changed_by(steps.size());
    for (size_t i = 1; i < steps.size(); ++i) {
      for (const Change& c : snapshots.Changes(steps[i - 1].second, steps[i].second)) {
        changed_by[i].emplace(c.device, c.reg);
      }
    }
    // What the power loss took and the cycle did not give back: the register differs after the
    // cycle from its value just before the power went.
    std::set<std::pair<std::string, std::string>> not_given_back;
    for (const Change& c : snapshots.Changes(steps[power_loss - 1].second, steps.back().second)) {
      not_given_back.emplace(c.device, c.reg);
    }
    for (Change& c : done.changes) {
      for (size_t i = steps.size() - 1; i > 0; --i) {
        if (changed_by[i].count({c.device, c.reg}) != 0) {
          c.by = steps[i].first;
          break;
        }
      }
      const std::pair<std::string, std::string> reg{c.device, c.reg};
      const bool restoring_step_last =
          c.by == "power loss" || c.by == "S3 boot-script replay" || c.by == "Restore";
      if (restoring_step_last && changed_by[power_loss].count(reg) != 0 &&
          not_given_back.count(reg) != 0) {
        done.lost.push_back(fmt::format("{} {} (last: {})", c.device, c.reg, c.by));
      }
    }
    Result("lost", done.lost.size());
    done.result = done.lost.empty() ? std::string("nothing lost")
                                    : fmt::format("{} register{} lost", done.lost.size(),
                                                  done.lost.size() == 1 ? "" : "s");
  }

  // A field of the last section's result for machines.
  void Result(std::string key, uint64_t number) {
    account_.sections.back().result_fields.push_back({std::move(key), number, {}});
  }
  void Result(std::string key, std::string text) {
    account_.sections.back().result_fields.push_back({std::move(key), {}, std::move(text)});
  }

  void RunEvent(const Event& e) {
    const size_t sections = account_.sections.size();
    RunEventSection(e);
    if (account_.sections.size() == sections) {
      return;
    }
    // The event and its arguments lead its result's fields.
    std::vector<ResultField> fields = {{"event", {}, e.word}};
    for (const Event::Argument& argument : e.arguments) {
      fields.push_back({argument.name, argument.number, argument.word});
    }
    std::vector<ResultField>& result = account_.sections.back().result_fields;
    result.insert(result.begin(), fields.begin(), fields.end());
  }

  void RunEventSection(const Event& e) {
    Section s;
    s.phase = "Runtime";
    s.title = e.text;
    switch (e.kind) {
    case EventKind::kSleep:
    case EventKind::kPolicy: {
      s.module = "LanSleepSmm";
      auto* lan = Find<LAN_SLEEP_PROTOCOL>(LAN_SLEEP_PROTOCOL_GUID);
      if (lan == nullptr) {
        return NotInstalled(s, "LAN_SLEEP_PROTOCOL", LAN_SLEEP_PROTOCOL_GUID);
      }
      if (e.kind == EventKind::kSleep) {
        s.what = fmt::format("SMM code calls PrepareForSleep with sleep type {}", e.a);
        auto type = static_cast<uint32_t>(e.a);
        MeasureCall(
            s, "PrepareForSleep",
            [&] { return board_.core.Call(lan->PrepareForSleep, lan, &type); }, true,
            Returns::kNothing);
      } else {
        s.what = "SMM code calls ApplyPowerPolicy";
        MeasureCall(
            s, "ApplyPowerPolicy", [&] { return board_.core.Call(lan->ApplyPowerPolicy, lan); },
            true, Returns::kNothing);
      }
      return;
    }
    case EventKind::kRestore: {
      s.module = "CardReaderSmm";
      auto* reader = Find<CARD_READER_RESTORE_PROTOCOL>(CARD_READER_RESTORE_PROTOCOL_GUID);
      if (reader == nullptr) {
        return NotInstalled(s, "CARD_READER_RESTORE_PROTOCOL", CARD_READER_RESTORE_PROTOCOL_GUID);
      }
      s.what = "SMM code calls the card reader's Restore";
      const sim::CallOutcome outcome = MeasureCall(
          s, "Restore", [&] { return board_.core.Call(reader->Restore); }, true, Returns::kStatus);
      if (outcome.Returned()) {
        account_.sections.back().result = sim::StatusName(outcome.value);
        Result("status", sim::StatusName(outcome.value));
      }
      return;
    }
    case EventKind::kBattery: {
      s.module = "BatteryIdDxe";
      auto* battery = Find<BATTERY_ID_PROTOCOL>(BATTERY_ID_PROTOCOL_GUID);
      if (battery == nullptr) {
        return NotInstalled(s, "BATTERY_ID_PROTOCOL", BATTERY_ID_PROTOCOL_GUID);
      }
      s.what = fmt::format("a boot-time caller asks QueryBatteryMatch({})", e.a);
      const uint64_t type = e.a;
      const sim::CallOutcome outcome = MeasureCall(
          s, "QueryBatteryMatch",
          [&] { return board_.core.Call(battery->QueryBatteryMatch, type); }, false,
          Returns::kValue);
      if (outcome.Returned()) {
        account_.sections.back().result = fmt::format("answer {}", outcome.value);
        Result("answer", outcome.value);
      }
      return;
    }
    case EventKind::kDeviceFlag: {
      s.module = "DeviceFlagDxe";
      auto* flag = Find<const uint8_t>(DEVICE_FLAG_PROTOCOL_GUID);
      if (flag == nullptr) {
        return NotInstalled(s, "DEVICE_FLAG_PROTOCOL", DEVICE_FLAG_PROTOCOL_GUID);
      }
      s.what = "a boot-time caller reads DEVICE_FLAG_PROTOCOL";
      Measure(
          s, [] {}, false);
      account_.sections.back().result = fmt::format("flag {}", *flag);
      Result("flag", *flag);
      return;
    }
    case EventKind::kResume: {
      s.what = "power comes back after S3: the card reader and the chipset configuration "
               "registers are at their power-on values, then the S3 boot script is replayed";
      size_t replayed = 0;
      Measure(
          s, [this, &replayed] { replayed = board_.ResumeFromS3(); }, false);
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
      // The operating system's driver reaches PMCSR through configuration cycles; the controller
      // signals a wake only while it has power.
      if (const std::string why = LanUnreachable(e.kind == EventKind::kLanPme); !why.empty()) {
        s.what = fmt::format("refused: {}; nothing changed", why);
        s.start_ns = s.end_ns = board_.clock.Now();
        account_.sections.push_back(std::move(s));
        return;
      }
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
      // The area's pointer lives in BOARD_DATA_PROTOCOL, which a module may have overwritten:
      // the byte is written only where the board's own memory holds the area up to it.
      if (!board_.arena.Contains(area, offset + 1)) {
        s.notes.push_back(fmt::format("not written: BOARD_DATA_PROTOCOL gives area {} at 0x{:X}, "
                                      "outside the board's memory",
                                      e.a, reinterpret_cast<uintptr_t>(area)));
        Measure(
            s, [] {}, false);
        return;
      }
      Measure(
          s, [area, offset, value] { area[offset] = value; }, false);
      return;
    }
    case EventKind::kS3:
      return RunS3(s);
    case EventKind::kExpect:
      return Expect(s, e.expect);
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
  sim::DispatchMode mode_;
  std::vector<std::string> volume_;
  bool every_register_ = false;              // the snapshots hold every device's registers
  std::optional<DeviceSnapshots> snapshots_; // none when the register changes are left out
  // By module: the read nothing answered that its entry found (the SMRAM copy's, for an SMM
  // driver), in words.
  std::map<std::string, Cause> entry_findings_;
  Account own_account_;
  Account& account_; // own_account_, or the one the caller watches
};

} // namespace

Account Simulate(sim::Board& board, const std::vector<Event>& events,
                 const SimulateOptions& options) {
  return Runner(board, options).Run(events);
}

} // namespace boardsim
