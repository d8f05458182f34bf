// Views of a board's trace for assertions: the service calls, the port accesses, the
// configuration cycles, each as compact text in the order the board saw them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sim/base/trace.h"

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
      calls.push_back(e.text.empty() ? std::string(e.name) : fmt::format("{} {}", e.name, e.text));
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
      names.emplace_back(e.name);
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

// The steps the hardware saw from `first` on, in order, as compact text: configuration cycles
// ("R16 2:0.0 [44] 0008", "W16 2:0.0 [44] 0108"), port accesses other than the configuration
// address/data pair ("in32 0864 00000010", "out8 FD70 EE") and service calls (their name and
// detail). Widths are in bits.
inline std::vector<std::string> HardwareSteps(const Trace& trace, size_t first = 0) {
  std::vector<std::string> out;
  const auto& events = trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    switch (e.kind) {
    case TraceKind::kConfigRead:
    case TraceKind::kConfigWrite:
      out.push_back(fmt::format("{}{} {}:{}.{} [{:02X}] {:0{}X}",
                                e.kind == TraceKind::kConfigRead ? "R" : "W", e.width * 8,
                                (e.address >> 16) & 0xFF, (e.address >> 11) & 0x1F,
                                (e.address >> 8) & 0x7, e.address & 0xFF, e.value, e.width * 2));
      break;
    case TraceKind::kPortRead:
    case TraceKind::kPortWrite:
      if (e.address >= 0xCF8 && e.address <= 0xCFF) {
        break;
      }
      out.push_back(fmt::format("{}{} {:04X} {:0{}X}",
                                e.kind == TraceKind::kPortRead ? "in" : "out", e.width * 8,
                                e.address, e.value, e.width * 2));
      break;
    case TraceKind::kService:
      out.push_back(e.text.empty() ? std::string(e.name) : fmt::format("{} {}", e.name, e.text));
      break;
    default:
      break;
    }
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
