/*
 * Stores events in the order they are recorded and formats them as single lines with the time in
 * microseconds. Record is the way in: Keeps decides whether there is room, then missing details
 * are filled in from the trace's hooks and current position. Events hold views of their name and
 * text, so RecordText first copies both into storage owned by the trace, and those views must not
 * outlive it.
 */
#include "sim/base/trace.h"

#include <fmt/format.h>

namespace sim {

// The line formats pad this name to nine characters, the length of "cfg-write"; a longer name
// would push the following columns out of line.
const char* TraceKindName(TraceKind kind) {
  switch (kind) {
  case TraceKind::kPortRead:
    return "io-read";
  case TraceKind::kPortWrite:
    return "io-write";
  case TraceKind::kConfigRead:
    return "cfg-read";
  case TraceKind::kConfigWrite:
    return "cfg-write";
  case TraceKind::kMmioRead:
    return "mem-read";
  case TraceKind::kMmioWrite:
    return "mem-write";
  case TraceKind::kService:
    return "service";
  case TraceKind::kNote:
    return "note";
  }
  return "?";
}

namespace {

// The event storage of the last trace that went, for the next one: a loop of boards records into
// memory already in place.
thread_local std::vector<TraceEvent> g_spare_events;

} // namespace

// The move leaves the spare empty, so a second trace alive on the same thread starts with its own
// storage.
Trace::Trace() : events_(std::move(g_spare_events)) {
  events_.clear();
}

Trace::~Trace() {
  // The larger buffer is kept. Events are cleared before the hand-over because their views point
  // into this trace's storage, which is about to go.
  if (events_.capacity() > g_spare_events.capacity()) {
    events_.clear();
    g_spare_events = std::move(events_);
  }
}

bool Trace::Keeps(const TraceEvent& event) {
  // One place is held back for the closing note, so at most kMaxEvents - 1 ordinary events are
  // stored.
  if (events_.size() + 1 < kMaxEvents) {
    return true;
  }
  if (events_.size() + 1 == kMaxEvents) {
    // The last place goes to the note that counts what follows, this event first.
    TraceEvent note;
    note.kind = TraceKind::kNote;
    note.time_ns = now ? now() : event.time_ns;
    note.name = KeepName("trace full");
    note.access = AccessDetail::kDropped;
    events_.push_back(note);
  }
  ++dropped_;
  // The note stays the last element once it is added, so back() is that note, and its value
  // follows the running count: 1 for the first event dropped, 2 for the next.
  events_.back().value = dropped_;
  return false;
}

void Trace::Record(const TraceEvent& event) {
  if (!Keeps(event)) {
    return;
  }
  TraceEvent& e = events_.emplace_back(event);
  // With a clock set, its time replaces whatever the caller supplied; without one, the caller's
  // time stands.
  if (now) {
    e.time_ns = now();
  }
  if (e.image.empty() && current_image) {
    e.image = current_image();
  }
  // A position supplied by the caller is kept whole. Otherwise all three fields are taken
  // together, so address, place and instruction describe the same point. Notes get none.
  if (e.kind != TraceKind::kNote && e.pc == 0) {
    e.pc = current_pc;
    e.where = current_where;
    e.instruction = current_instruction;
  }
}

void Trace::RecordText(TraceKind kind, std::string_view name, std::string_view detail,
                       AccessPath path) {
  if (Full()) {
    Record({}); // counted only: its text is not kept either
    return;
  }
  TraceEvent event;
  event.kind = kind;
  event.path = path;
  event.name = KeepName(name);
  event.text = Keep(detail);
  Record(event);
}

void Trace::RecordText(TraceEvent event, std::string_view name, std::string_view detail) {
  if (Full()) {
    // The event is only counted here, so the texts are not copied and storage stops growing once
    // the trace is full.
    Record(event);
    return;
  }
  event.name = KeepName(name);
  event.text = Keep(detail);
  Record(event);
}

void Trace::Clear() {
  // Events go before the texts they view. Names are kept, so they need not be stored again for the
  // next recording.
  events_.clear();
  texts_.clear();
  dropped_ = 0;
}

std::string_view Trace::KeepName(std::string_view name) {
  // Repeated names share one stored copy. Events keep views of it, so the container must not move
  // its elements as it grows.
  auto it = names_.find(name);
  if (it == names_.end()) {
    it = names_.emplace(name).first;
  }
  return *it;
}

std::string_view Trace::Keep(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  return texts_.emplace_back(text);
}

std::string TraceEvent::Detail() const {
  switch (access) {
  case AccessDetail::kNone:
    // Plain events carry their own text; the other cases build theirs from the event's fields, so
    // recording them needs no string.
    return std::string(text);
  case AccessDetail::kUnclaimed:
    return "unclaimed";
  case AccessDetail::kAbsent:
    return "absent";
  case AccessDetail::kSwitchedOff:
    return "switched off";
  case AccessDetail::kChange:
    return fmt::format("0x{:08X} -> 0x{:08X}", before, after);
  case AccessDetail::kDropped:
    return fmt::format("at {} events: {} later events counted, not kept", Trace::kMaxEvents, value);
  }
  return {};
}

std::string Trace::Format(const TraceEvent& e) {
  std::string line = FormatAccess(e);
  // A zero pc means no position is known, and then place and instruction are left out too.
  if (e.pc != 0) {
    line += fmt::format("  @{:X}", e.pc);
    if (e.where != nullptr) {
      line += fmt::format(" {}", e.where);
    }
    if (e.instruction != nullptr) {
      line += fmt::format(": {}", e.instruction);
    }
  }
  return line;
}

std::string Trace::FormatAccess(const TraceEvent& e) {
  const std::string detail = e.Detail();
  const double us = static_cast<double>(e.time_ns) / 1000.0;
  switch (e.kind) {
  case TraceKind::kPortRead:
  case TraceKind::kPortWrite:
    // Width is in bytes: times 8 gives the bits shown, times 2 the hexadecimal digits. A 2-byte
    // value of 0x20 prints as "/16 = 0x0020".
    return fmt::format("{:>12.3f} us {:<9} {}{:04X}/{} = 0x{:0{}X}  {}{}", us, TraceKindName(e.kind),
                       e.path == AccessPath::kSmmIo ? "smm " : "", e.address, e.width * 8, e.value,
                       e.width * 2, e.name, detail.empty() ? "" : "  " + detail);
  case TraceKind::kConfigRead:
  case TraceKind::kConfigWrite: {
    // The address packs bus, device, function and register as in the PCI configuration address:
    // 0xE3A0 prints as 0:28.3 [A0].
    const unsigned bus = (e.address >> 16) & 0xFF;
    const unsigned dev = (e.address >> 11) & 0x1F;
    const unsigned fn = (e.address >> 8) & 0x7;
    const unsigned reg = e.address & 0xFF;
    return fmt::format("{:>12.3f} us {:<9} {}:{}.{} [{:02X}]/{} = 0x{:0{}X}  {}{}", us,
                       TraceKindName(e.kind), bus, dev, fn, reg, e.width * 8, e.value, e.width * 2,
                       e.name, detail.empty() ? "" : "  " + detail);
  }
  case TraceKind::kMmioRead:
  case TraceKind::kMmioWrite:
    return fmt::format("{:>12.3f} us {:<9} {:08X}/{} = 0x{:0{}X}  {}{}", us, TraceKindName(e.kind),
                       e.address, e.width * 8, e.value, e.width * 2, e.name,
                       detail.empty() ? "" : "  " + detail);
  case TraceKind::kService:
  case TraceKind::kNote:
    return fmt::format("{:>12.3f} us {:<9} {}{}", us, TraceKindName(e.kind), e.name,
                       detail.empty() ? "" : " " + detail);
  }
  return {};
}

} // namespace sim
