// Views of a board's trace for assertions: the service calls, the port accesses, the
// configuration cycles, each as compact text in the order the board saw them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/trace.h"

namespace sim::testing {

// "LocateProtocol (EFI_SMM_BASE_PROTOCOL) = EFI_SUCCESS" for each service call in
// [first, end of trace), or only those made while `image` ran when it is not empty.
inline std::vector<std::string> ServiceCalls(const Trace& trace, size_t first = 0,
                                             const std::string& image = {}) {
  std::vector<std::string> calls;
  const auto& events = trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    if (e.kind == TraceKind::kService && (image.empty() || e.image == image)) {
      calls.push_back(e.detail.empty() ? e.name : e.name + " " + e.detail);
    }
  }
  return calls;
}

// Service names only.
inline std::vector<std::string> ServiceNames(const Trace& trace, size_t first = 0,
                                             const std::string& image = {}) {
  std::vector<std::string> names;
  const auto& events = trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    if (e.kind == TraceKind::kService && (image.empty() || e.image == image)) {
      names.push_back(e.name);
    }
  }
  return names;
}

// "smm out 0CF8/32 8000E3A4", "in 0CFC/8 78" for each port access from `first` on.
inline std::vector<std::string> PortAccesses(const Trace& trace, size_t first = 0) {
  std::vector<std::string> out;
  const auto& events = trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    if (e.kind != TraceKind::kPortRead && e.kind != TraceKind::kPortWrite) {
      continue;
    }
    out.push_back(fmt::format("{}{} {:04X}/{} {:X}", e.path == AccessPath::kSmmIo ? "smm " : "",
                              e.kind == TraceKind::kPortRead ? "in" : "out", e.address, e.width * 8,
                              e.value));
  }
  return out;
}

// Events of one kind from `first` on.
inline std::vector<TraceEvent> EventsOf(const Trace& trace, TraceKind kind, size_t first = 0) {
  std::vector<TraceEvent> out;
  const auto& events = trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    if (events[i].kind == kind) {
      out.push_back(events[i]);
    }
  }
  return out;
}

} // namespace sim::testing
