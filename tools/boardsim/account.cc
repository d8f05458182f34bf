/*
 * Turns a finished Account into three kinds of string: readable text, an indented JSON document
 * and a Chrome trace timeline. The renderers take the account by const reference and share no
 * state, so they can be called in any order. RenderText and RenderJson walk the sections through
 * Phases, which filters and groups them, while RenderTimeline goes over the flat list itself.
 * RenderOptions narrows what is shown to one module, but the summary figures still count the whole
 * run. In JSON, small helpers turn absent facts into null, so that a key stays present whether or
 * not its fact is known.
 */
#include "account.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

namespace boardsim {
namespace {

using json = nlohmann::ordered_json;

// The match is exact, so naming a module also hides the board-only sections, whose module is
// empty.
bool Shown(const Section& s, const RenderOptions& options) {
  return options.module.empty() || s.module == options.module;
}

// Each hex digit covers four bits, so the register's width sets the padding: 0x1F prints as 0x1F
// at 8 bits, 0x001F at 16 and 0x0000001F at 32. The width is a minimum and cuts nothing off. A
// register that did not exist gives "-", which keeps it apart from one that held 0.
std::string Hex(std::optional<uint32_t> v, unsigned bits) {
  return v ? fmt::format("0x{:0{}X}", *v, bits / 4) : std::string("-");
}

// The phases in the order they ran, each with its sections.
std::vector<std::pair<std::string, std::vector<const Section*>>>
Phases(const Account& account, const RenderOptions& options) {
  // The result points into account.sections, so it is valid only while the account lives and its
  // section list is left alone.
  std::vector<std::pair<std::string, std::vector<const Section*>>> phases;
  for (const Section& s : account.sections) {
    // Filtering comes before the phase comparison, so a phase whose sections are all hidden gets
    // no group and therefore no bare heading.
    if (!Shown(s, options)) {
      continue;
    }
    // Only neighbouring sections are joined. Sections in the order DXE, DXE, Runtime, DXE give
    // three groups, the last a second DXE, which keeps the order of the run rather than gathering
    // equal names.
    if (phases.empty() || phases.back().first != s.phase) {
      phases.push_back({s.phase, {}});
    }
    phases.back().second.push_back(&s);
  }
  return phases;
}

// An empty list prints nothing, not even its label, so callers pass every list without testing it
// first.
void List(std::string& out, const char* label, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    out += fmt::format("    {} {}\n", label, item);
  }
}

bool ShownModule(const std::string& module, const RenderOptions& options) {
  return options.module.empty() || module == options.module;
}

// An image label ("LanSleepSmm (SMRAM)") of the module shown.
bool ShownImage(const std::string& image, const RenderOptions& options) {
  // The space after the name makes "LanSleepSmm" match "LanSleepSmm (SMRAM)" but not a longer
  // module name that merely begins the same way. With no module named, the first test already
  // holds.
  return ShownModule(image, options) || image.starts_with(options.module + " ");
}

// "PEI  pass 1: BoardPpiPei" lines, one per pass of each phase.
std::vector<std::string> DispatchLines(const Account& account, const RenderOptions& options) {
  std::vector<std::string> lines;
  for (const char* phase : {"PEI", "DXE"}) {
    // Zero stands for "no line yet in this phase", which relies on dispatch passes being numbered
    // from 1. It decides whether the phase name is printed, whether lines.back() belongs to this
    // phase, and whether anything started at all.
    unsigned pass = 0;
    for (const Dispatched& d : account.dispatched) {
      if (d.phase != phase || !ShownModule(d.module, options)) {
        continue;
      }
      const std::string name = d.expression_true ? d.module : d.module + " (expression false)";
      // A module of the pass already open joins that pass's line. Two modules in DXE pass 1 and
      // one in pass 2 give "DXE  pass 1: A, B" and then a line with a blank phase column, "
      // pass 2: C".
      if (d.pass == pass) {
        lines.back() += ", " + name;
        continue;
      }
      lines.push_back(fmt::format("{:<4} pass {}: {}", pass == 0 ? phase : "", d.pass, name));
      pass = d.pass;
    }
    // Said only for the unfiltered account: with one module named, an empty phase usually just
    // means that the module belongs to the other one.
    if (pass == 0 && options.module.empty()) {
      lines.push_back(fmt::format("{:<4} nothing started", phase));
    }
  }
  return lines;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an end is added. The "?" is reached only by a value that none of the cases names.
const char* EndName(sim::CallOutcome::End end) {
  switch (end) {
  case sim::CallOutcome::End::kReturned:
    return "returned";
  case sim::CallOutcome::End::kFault:
    return "fault";
  case sim::CallOutcome::End::kHang:
    return "hang";
  }
  return "?";
}

// Optional facts are null in JSON when absent.
template <class T>
json Number(const std::optional<T>& v) {
  // Tests for presence, not for truth: a register that read 0 stays 0 in the JSON and only an
  // absent one becomes null.
  return v ? json(*v) : json(nullptr);
}
// These string fields have no separate flag for absence, so the empty string is what becomes null.
json Text(const std::string& s) {
  return s.empty() ? json(nullptr) : json(s);
}
json Place(const std::optional<PciPlace>& p) {
  return p ? json{{"bus", p->bus}, {"device", p->device}, {"function", p->function}}
           : json(nullptr);
}

json TraceRecord(const TraceLine& t) {
  json code = nullptr;
  // The program counter decides whether the line has a code record at all. Without it "code" is
  // null as a whole; with it, each detail the debug companion did not give is null on its own, a
  // source line of 0 included.
  if (t.pc) {
    code = {{"pc", *t.pc},
            {"image", Text(t.code_image)},
            {"rva", Number(t.rva)},
            {"function", Text(t.function)},
            {"file", Text(t.file)},
            {"line", t.line != 0 ? json(t.line) : json(nullptr)},
            {"inlined_into", Text(t.inlined_into)}};
  }
  return {{"time_ns", t.time_ns},
          {"kind", t.kind},
          {"image", Text(t.image)},
          {"path", Text(t.path)},
          {"width", t.width != 0 ? json(t.width) : json(nullptr)},
          {"port", Number(t.port)},
          {"address", Number(t.address)},
          {"pci", Place(t.pci)},
          {"offset", Number(t.offset)},
          {"value", Number(t.value)},
          {"device", Text(t.device)},
          {"register", Text(t.reg)},
          {"detail", Text(t.detail)},
          {"before", Number(t.before)},
          {"after", Number(t.after)},
          {"code", std::move(code)},
          {"text", t.text}};
}

} // namespace

// Integer arithmetic keeps the nanoseconds exact, and the padding to three digits keeps the
// fraction right: 80000 ns gives "80.000 us" and 5 ns gives "0.005 us", not "0.5 us".
std::string Microseconds(uint64_t ns) {
  return fmt::format("{}.{:03} us", ns / 1000, ns % 1000);
}

// Appends to one string from top to bottom: board, dispatch, images, the sections by phase,
// modules not dispatched, summary. Most optional parts test for content first, so a plain run
// stays short. The module filter is applied part by part, so a new part that concerns modules has
// to apply it too.
std::string RenderText(const Account& account, const RenderOptions& options) {
  std::string out;
  out += fmt::format("Board \"{}\"", account.board);
  if (!account.board_description.empty()) {
    out += fmt::format(": {}", account.board_description);
  }
  out += "\n";
  if (!account.images.empty()) {
    out += fmt::format("  {} images from {}\n",
                       account.images == "real" ? "real (shipped, on the CPU emulator)"
                                                : "host (built for Linux)",
                       account.image_dir);
  }
  out += "  times: virtual microseconds (us); trace lines count from power-on\n";
  for (const std::string& d : account.devices) {
    out += fmt::format("  {}\n", d);
  }
  out += fmt::format("\nDispatch ({})\n", account.dispatch == "all"
                                              ? "every module, whatever its dependency expression"
                                              : "by dependency expression");
  if (!account.volume.empty()) {
    out += fmt::format("  volume: {} only\n", fmt::join(account.volume, ", "));
  }
  for (const std::string& line : DispatchLines(account, options)) {
    out += fmt::format("  {}\n", line);
  }
  if (!account.loads.empty()) {
    out += "\nImages (where each RVA 0 lies; a debugger takes symbols from the debug companion)\n";
    for (const ImageLoad& l : account.loads) {
      if (!ShownImage(l.image, options)) {
        continue;
      }
      out += fmt::format("  {:<22} 0x{:08X}  0x{:05X} bytes  {}{}\n", l.image, l.base, l.size,
                         l.file, l.companion.empty() ? "  (no debug companion)" : "");
    }
  }
  if (!options.module.empty()) {
    out += fmt::format("\nOnly what {} did is shown.\n", options.module);
  }
  for (const auto& [phase, sections] : Phases(account, options)) {
    out += fmt::format("\n{}\n", phase);
    for (const Section* s : sections) {
      out += fmt::format("  {}", s->title);
      if (!s->what.empty()) {
        out += fmt::format(": {}", s->what);
      }
      out += "\n";
      // An SMM driver's dispatch has two entries, one line for each copy. The boot-time copy's
      // error status is explained in the line itself, so that a reader does not take it for a
      // failure.
      for (const EntryRun& e : s->entries) {
        out +=
            fmt::format("    entry {} returned {}{}  ({} virtual, {} accesses, {} service "
                        "calls)\n",
                        e.image, e.status,
                        e.expected_error ? " as designed: its SMRAM copy runs, so it unloads" : "",
                        Microseconds(e.end_ns - e.start_ns), e.accesses, e.calls);
      }
      if (s->result) {
        out += fmt::format("    result: {}\n", *s->result);
      }
      List(out, "installed", s->installed);
      List(out, "HOB", s->hobs);
      List(out, "variable", s->variables);
      List(out, "S3 boot script:", s->boot_script);
      List(out, "raised", s->smis);
      List(out, "keyboard controller", s->keyboard_controller);
      List(out, "byte store", s->byte_store);
      List(out, "-", s->notes);
      List(out, "lost:", s->lost);
      // A register that appeared during the section shows "-" on the left, as in "- -> 0x1F" for
      // an 8-bit one, and one that went away shows it on the right.
      for (const Change& c : s->changes) {
        out += fmt::format("    {} {}: {} -> {}{}\n", c.device, c.reg, Hex(c.before, c.bits),
                           Hex(c.after, c.bits), c.by.empty() ? "" : "  (last: " + c.by + ")");
        for (const std::string& d : c.decoded) {
          out += fmt::format("        {}\n", d);
        }
      }
      // An expect line looks at the board and runs nothing: no counts to give.
      if (s->entries.empty() && !s->title.starts_with("expect ")) {
        // Printed only for a section without entries, since each entry line above already carries
        // its own counts and time.
        out += fmt::format("    ({} accesses, {} service calls, {} virtual)\n", s->accesses,
                           s->calls, Microseconds(s->end_ns - s->start_ns));
      }
      if (options.trace) {
        for (const TraceLine& t : s->trace) {
          // In a section with entries, the prefix test keeps the lines of both the module and its
          // SMRAM copy and drops those of other images. A section without entries keeps every
          // line, including those with no image, because the whole event belongs to the module
          // shown.
          if (options.module.empty() || t.image.rfind(options.module, 0) == 0 ||
              s->entries.empty()) {
            out += fmt::format("      {}\n", t.text);
          }
        }
      }
    }
  }
  // The heading waits for the first module that passes the filter, so it does not appear above an
  // empty list.
  bool heading = false;
  for (const NotDispatched& n : account.not_dispatched) {
    if (!ShownModule(n.module, options)) {
      continue;
    }
    if (!heading) {
      out += "\nNot dispatched\n";
      heading = true;
    }
    out +=
        fmt::format("  {} ({}): {}\n", n.module, n.phase,
                    n.error.empty() ? "its dependency expression stays false"
                                    : "its dependency expression cannot be evaluated: " + n.error);
    for (const NotDispatched::Waiting& w : n.waits_for) {
      out += fmt::format("    waits for {}: {}\n", w.name, w.reason);
    }
  }
  // These totals come from the account itself and are not narrowed: with a module named they can
  // exceed what the sections above show.
  out += "\nSummary\n";
  out += fmt::format("  HOBs: {}; S3 boot-script entries: {}\n", account.hobs,
                     account.boot_script_entries);
  out += fmt::format("  virtual time: {}; trace events: {}\n",
                     Microseconds(account.virtual_time_ns), account.trace_events);
  out += fmt::format("  SMM call-outs: {}\n", account.call_outs);
  if (!account.expectations.empty()) {
    // count_if returns a signed count, hence the cast before it is taken from the unsigned size.
    // With five expectations of which four held, the line reads "4 held, 1 failed", and only the
    // failed one is spelled out below.
    const auto held = std::count_if(account.expectations.begin(), account.expectations.end(),
                                    [](const ExpectOutcome& x) { return x.held; });
    out += fmt::format("  expectations: {} held, {} failed\n", held,
                       account.expectations.size() - static_cast<size_t>(held));
    for (const ExpectOutcome& x : account.expectations) {
      if (!x.held) {
        out += fmt::format("    failed: {}: expected {}, got {}\n", x.text, x.expected, x.got);
      }
    }
  }
  for (const std::string& name : account.not_built) {
    out += fmt::format("  not built: {} (no {} image in {})\n", name, account.images,
                       account.image_dir);
  }
  return out;
}

// The ordered json type keeps keys in the order they are inserted, so the order of the statements
// here is the order of the output. Lists and records are built in locals and moved into the
// document once complete.
std::string RenderJson(const Account& account, const RenderOptions& options) {
  json doc;
  doc["schema"] = kJsonSchema;
  doc["board"] = {{"name", account.board},
                  {"description", account.board_description},
                  {"devices", account.devices}};
  doc["images"] = account.images;
  doc["image_dir"] = account.image_dir;
  doc["not_built"] = account.not_built;
  // The key exists only in a narrowed document, so a program can tell from its presence that
  // sections have been left out.
  if (!options.module.empty()) {
    doc["module"] = options.module;
  }
  // Starting from an explicit array matters when nothing is added: an untouched json value would
  // be written as null instead of []. The other lists built by push_back start the same way for
  // that reason.
  json dispatched = json::array();
  for (const Dispatched& d : account.dispatched) {
    dispatched.push_back({{"module", d.module},
                          {"phase", d.phase},
                          {"pass", d.pass},
                          {"expression_true", d.expression_true}});
  }
  json not_dispatched = json::array();
  for (const NotDispatched& n : account.not_dispatched) {
    if (!ShownModule(n.module, options)) {
      continue;
    }
    json waits = json::array();
    for (const NotDispatched::Waiting& w : n.waits_for) {
      waits.push_back({{"name", w.name}, {"reason", w.reason}});
    }
    not_dispatched.push_back({{"module", n.module},
                              {"phase", n.phase},
                              {"error", n.error.empty() ? json(nullptr) : json(n.error)},
                              {"waits_for", std::move(waits)}});
  }
  json loads = json::array();
  for (const ImageLoad& l : account.loads) {
    if (ShownImage(l.image, options)) {
      loads.push_back({{"image", l.image},
                       {"base", l.base},
                       {"size", l.size},
                       {"file", l.file},
                       {"companion", l.companion.empty() ? json(nullptr) : json(l.companion)}});
    }
  }
  doc["loads"] = std::move(loads);
  doc["dispatch"] = {{"mode", account.dispatch},
                     {"volume", account.volume.empty() ? json(nullptr) : json(account.volume)},
                     {"order", std::move(dispatched)},
                     {"not_dispatched", std::move(not_dispatched)}};
  json phases = json::array();
  for (const auto& [phase, sections] : Phases(account, options)) {
    json p = {{"name", phase}, {"sections", json::array()}};
    for (const Section* s : sections) {
      json j;
      j["title"] = s->title;
      j["module"] = s->module;
      j["what"] = s->what;
      j["entries"] = json::array();
      for (const EntryRun& e : s->entries) {
        j["entries"].push_back({{"image", e.image},
                                {"status", e.status},
                                {"expected", e.expected_error},
                                {"end", EndName(e.end)},
                                {"start_ns", e.start_ns},
                                {"end_ns", e.end_ns},
                                {"accesses", e.accesses},
                                {"calls", e.calls}});
      }
      // Starts as null and becomes an object with the first key assigned, so a section without
      // result fields gives null rather than {}. A field's number wins over its text, and a key
      // that came twice would keep the later value.
      json result = nullptr;
      for (const ResultField& f : s->result_fields) {
        result[f.key] = f.number ? json(*f.number) : json(f.text);
      }
      j["result"] = std::move(result);
      j["installed"] = s->installed;
      j["hobs"] = s->hobs;
      j["variables"] = s->variables;
      j["boot_script"] = s->boot_script;
      j["smis"] = s->smis;
      j["keyboard_controller"] = s->keyboard_controller;
      j["byte_store"] = s->byte_store;
      j["notes"] = s->notes;
      j["lost"] = s->lost;
      j["module_calls"] = json::array();
      for (const ModuleCall& m : s->module_calls) {
        j["module_calls"].push_back(
            {{"function", m.what}, {"end", EndName(m.end)}, {"value", Number(m.value)}});
      }
      j["causes"] = json::array();
      for (const Cause& c : s->causes) {
        // The text goes out bare; the "cause: " prefix that Note() adds belongs to the notes, and
        // programs have "kind" to go by.
        j["causes"].push_back({{"kind", c.kind},
                               {"image", Text(c.image)},
                               {"call", Text(c.call)},
                               {"subject", Text(c.subject)},
                               {"value", Number(c.value)},
                               {"reads", Number(c.reads)},
                               {"duration_ns", Number(c.duration_ns)},
                               {"status", Text(c.status)},
                               {"text", c.text}});
      }
      j["call_outs"] = json::array();
      for (const CallOutLine& c : s->call_outs) {
        j["call_outs"].push_back({{"time_ns", c.time_ns},
                                  {"kind", c.kind},
                                  {"caller", c.caller},
                                  {"caller_at", Text(c.caller_at)},
                                  {"target", c.target},
                                  {"target_name", c.target_name},
                                  {"in_entry", c.in_entry},
                                  {"text", c.text}});
      }
      j["changes"] = json::array();
      for (const Change& c : s->changes) {
        // "[44] PMCSR/PMCSR_BSE/PMDATA": the names apart from the offset, which is a number.
        const size_t names = c.reg.starts_with('[') ? c.reg.find("] ") : std::string::npos;
        // For "[A4] PMCSR" the "] " is found at position 3, so the names start at 5 and "register"
        // is "PMCSR". A name without a leading bracket, such as "0x34", is passed on whole.
        // "label" keeps the full form, which is the one the text account prints.
        j["changes"].push_back(
            {{"device", c.device},
             {"register", names == std::string::npos ? c.reg : c.reg.substr(names + 2)},
             {"label", c.reg},
             {"offset", Number(c.offset)},
             {"pci", Place(c.pci)},
             {"before", Number(c.before)},
             {"after", Number(c.after)},
             {"bits", c.bits},
             {"decoded", c.decoded},
             {"by", Text(c.by)}});
      }
      j["start_ns"] = s->start_ns;
      j["end_ns"] = s->end_ns;
      j["accesses"] = s->accesses;
      j["calls"] = s->calls;
      if (options.trace) {
        j["trace"] = json::array();
        // Every trace line of a shown section is written, whichever image made it; the text
        // account filters these lines further when a module is named.
        for (const TraceLine& t : s->trace) {
          j["trace"].push_back(TraceRecord(t));
        }
      }
      p["sections"].push_back(std::move(j));
    }
    phases.push_back(std::move(p));
  }
  doc["phases"] = std::move(phases);
  doc["summary"] = {{"hobs", account.hobs},
                    {"boot_script_entries", account.boot_script_entries},
                    {"virtual_time_ns", account.virtual_time_ns},
                    {"trace_events", account.trace_events},
                    {"call_outs", account.call_outs}};
  doc["expectations"] = json::array();
  for (const ExpectOutcome& x : account.expectations) {
    doc["expectations"].push_back(
        {{"text", x.text}, {"held", x.held}, {"expected", x.expected}, {"got", x.got}});
  }
  // The library's dump throws on a string that is not valid UTF-8, so names and notes in the
  // account have to be valid for this call to return.
  return doc.dump(2) + "\n";
}

std::string RenderTimeline(const Account& account, const RenderOptions& options) {
  // One track per module, in the order the modules first appear; the board's own events
  // (power, Setup changes) on a track of their own.
  std::map<std::string, int> tracks;
  json events = json::array();
  // Returns the module's track number and, on first sight, also emits the metadata event that
  // names the track. The size is read before the insertion, so the first module gets 1 and the
  // next new one 2; for a known name the computed number is discarded and the stored one returned.
  // Numbers start at 1 because the process name event uses 0.
  auto track = [&](const std::string& module) {
    const std::string name = module.empty() ? "board" : module;
    auto [it, added] = tracks.emplace(name, static_cast<int>(tracks.size()) + 1);
    if (added) {
      events.push_back({{"name", "thread_name"},
                        {"ph", "M"},
                        {"pid", 1},
                        {"tid", it->second},
                        {"args", {{"name", name}}}});
    }
    return it->second;
  };
  events.push_back({{"name", "process_name"},
                    {"ph", "M"},
                    {"pid", 1},
                    {"tid", 0},
                    {"args", {{"name", fmt::format("boardsim: board \"{}\"", account.board)}}}});
  // The trace format takes "ts" and "dur" in microseconds. Dividing as a double keeps the
  // nanoseconds as a fraction: 1500 ns becomes 1.5, where integer division would give 1.
  auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  for (const Section& s : account.sections) {
    if (!Shown(s, options)) {
      continue;
    }
    const int tid = track(s.module);
    // A section with entries is drawn as its entries alone, one event each, and the continue skips
    // the section's own event, which would otherwise cover the same time on the same track.
    if (!s.entries.empty()) {
      for (const EntryRun& e : s.entries) {
        events.push_back(
            {{"name", e.image + " entry"},
             {"cat", s.phase},
             {"ph", "X"},
             {"pid", 1},
             {"tid", tid},
             {"ts", us(e.start_ns)},
             {"dur", us(e.end_ns - e.start_ns)},
             {"args", {{"status", e.status}, {"accesses", e.accesses}, {"calls", e.calls}}}});
      }
      continue;
    }
    // A section without entries, such as a sleep event, becomes a single event over its whole
    // span. Its "result" argument is added only when there is one, unlike in the JSON account,
    // where the key is present with null.
    json args = {{"what", s.what}, {"accesses", s.accesses}, {"calls", s.calls}};
    if (s.result) {
      args["result"] = *s.result;
    }
    events.push_back({{"name", s.title},
                      {"cat", s.phase},
                      {"ph", "X"},
                      {"pid", 1},
                      {"tid", tid},
                      {"ts", us(s.start_ns)},
                      {"dur", us(s.end_ns - s.start_ns)},
                      {"args", std::move(args)}});
  }
  // "displayTimeUnit" only tells the viewer how to show times; the numbers in the events remain
  // microseconds.
  json doc = {
      {"traceEvents", std::move(events)},
      {"displayTimeUnit", "ns"},
      {"otherData", {{"schema", kJsonSchema}, {"board", account.board}, {"clock", "virtual"}}}};
  return doc.dump(1) + "\n";
}

} // namespace boardsim
