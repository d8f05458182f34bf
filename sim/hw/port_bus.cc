/*
 * Routes processor port accesses to devices through a flat table with one byte per port, which
 * indexes devices_. Map records each claim in ranges_ and paints it over the table; Unmap drops a
 * device's claims and replays the rest in order, so ports it had covered return to the earlier
 * claimant. Read and Write look up the first port only, and that device handles the full width of
 * the access.
 */
#include "sim/hw/port_bus.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/hw/access_width.h"
#include "sim/hw/path_scope.h"

namespace sim {

void PortBus::Map(uint16_t first, uint16_t last, PortDevice* device) {
  if (first > last || device == nullptr) {
    throw std::invalid_argument(fmt::format("bad port claim {:04X}-{:04X}", first, last));
  }
  ranges_.push_back({first, last, device});
  Claim(ranges_.back());
}

void PortBus::Unmap(PortDevice* device) {
  std::erase_if(ranges_, [device](const Range& r) { return r.device == device; });
  Rebuild();
}

void PortBus::Rebuild() {
  // The latest claim wins where claims overlap.
  devices_.assign(1, nullptr);
  std::fill(claimant_.begin(), claimant_.end(), 0);
  for (const Range& r : ranges_) {
    Claim(r);
  }
}

void PortBus::Claim(const Range& range) {
  // Slot 0 holds null for unclaimed ports; Map refuses a null device, so a claim cannot match that
  // slot.
  auto it = std::find(devices_.begin(), devices_.end(), range.device);
  if (it == devices_.end()) {
    // The size counts the null slot: at 256 entries, indices 1 to 255 are taken and a uint8_t has
    // no room for another.
    if (devices_.size() > 0xFF) {
      throw std::length_error("more than 255 devices claim ports");
    }
    it = devices_.insert(devices_.end(), range.device);
  }
  const auto index = static_cast<uint8_t>(it - devices_.begin());
  std::fill(claimant_.begin() + range.first, claimant_.begin() + range.last + 1, index);
}

uint32_t PortBus::Read(uint16_t port, unsigned width, AccessPath path) {
  const uint32_t mask = AllOnes(width);
  TraceEvent event{.kind = TraceKind::kPortRead, .path = path, .width = width, .address = port};
  PortDevice* device = Find(port);
  if (device == nullptr) {
    event.value = mask;
    event.access = AccessDetail::kUnclaimed;
  } else {
    // Puts the access's path on whatever the device records during the call, which is why the
    // scope closes before the access itself is recorded.
    PathScope scope(trace_, path);
    event.value = device->PortRead(port, width) & mask;
    event.name = device->PortName(port);
  }
  trace_.Record(event);
  if (after_access) {
    after_access();
  }
  return static_cast<uint32_t>(event.value);
}

void PortBus::Write(uint16_t port, unsigned width, uint32_t value, AccessPath path) {
  // Cut to the access width first, so the trace and the device see the same value.
  value &= AllOnes(width);
  TraceEvent event{
      .kind = TraceKind::kPortWrite, .path = path, .width = width, .address = port, .value = value};
  PortDevice* device = Find(port);
  if (device == nullptr) {
    event.access = AccessDetail::kUnclaimed;
  } else {
    PathScope scope(trace_, path);
    device->PortWrite(port, width, value);
    event.name = device->PortName(port);
  }
  trace_.Record(event);
  if (after_access) {
    after_access();
  }
}

} // namespace sim
