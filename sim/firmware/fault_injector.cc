/*
 * Finds knobs by name and decides, call by call, whether a registered fault applies, tracing those
 * that do.
 */
#include "sim/firmware/fault_injector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>

#include "sim/base/names.h"

namespace sim {

FaultKnob ParseFaultKnob(std::string_view name) {
  for (const FaultKnob knob : AllFaultKnobs()) {
    if (FaultKnobName(knob) == name) {
      return knob;
    }
  }
  throw std::invalid_argument(fmt::format("no service fault knob named \"{}\"; the knobs: {}", name,
                                          fmt::join(kFaultKnobNames, ", ")));
}

// Counts every call while a fault is registered, including those let through. With skip 2 and
// times 1, calls 0 and 1 pass, call 2 fails and call 3 passes again. A negative times is tested
// before the cast to unsigned, so it means no upper limit.
std::optional<EFI_STATUS> FaultInjector::Injected(FaultKnob knob) {
  auto it = faults_.find(knob);
  if (it == faults_.end()) {
    return std::nullopt;
  }
  ServiceFault& f = it->second;
  const unsigned call = f.calls++;
  if (call < f.skip) {
    return std::nullopt;
  }
  if (f.times >= 0 && call - f.skip >= static_cast<unsigned>(f.times)) {
    return std::nullopt;
  }
  return f.status;
}

std::optional<EFI_STATUS> FaultInjector::Faulted(FaultKnob knob, const std::string& args) {
  std::optional<EFI_STATUS> fault = Injected(knob);
  if (fault) {
    trace_.RecordText(TraceKind::kService, FaultKnobName(knob),
                      (args.empty() ? "" : args + " ") + "= " + StatusName(*fault) + " (fault)");
  }
  return fault;
}

} // namespace sim
