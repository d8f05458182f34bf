/*
 * Routes each memory access to the device whose window holds its first byte, passing an offset
 * from the window's base, and records one trace event for it. Windows are searched from newest to
 * oldest, so mapping order decides overlaps. The bus keeps bare device pointers, so a device must
 * outlive its windows or be unmapped first.
 */
#include "sim/hw/mmio_bus.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/hw/access_width.h"
#include "sim/hw/path_scope.h"

namespace sim {

void MmioBus::Map(uint64_t base, uint64_t size, MmioDevice* device) {
  // The last test catches a window that wraps past the top of the address space. Using size - 1
  // still admits one ending exactly at the last address.
  if (size == 0 || device == nullptr || base + (size - 1) < base) {
    throw std::invalid_argument(fmt::format("bad memory window {:X}+{:X}", base, size));
  }
  windows_.push_back({base, size, device});
}

void MmioBus::Unmap(MmioDevice* device) {
  std::erase_if(windows_, [device](const Window& w) { return w.device == device; });
}

const MmioBus::Window* MmioBus::Find(uint64_t address) const {
  // The latest mapping wins where windows overlap.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if (address - it->base < it->size && address >= it->base) {
      return &*it;
    }
  }
  return nullptr;
}

bool MmioBus::Holds(uint64_t address, uint64_t size) const {
  for (const Window& window : windows_) {
    // Compares sizes with the room left, so address + size is never formed and cannot overflow. In
    // a window 0x1000+0x100, address 0x10F0 leaves 0x10 bytes: size 0x10 fits, 0x11 does not.
    // Adjacent windows are not joined.
    if (address >= window.base && address - window.base < window.size &&
        size <= window.size - (address - window.base)) {
      return true;
    }
  }
  return false;
}

uint64_t MmioBus::Read(uint64_t address, unsigned width, AccessPath path) {
  const uint64_t mask = AllOnes<uint64_t>(width);
  TraceEvent event{.kind = TraceKind::kMmioRead, .path = path, .width = width, .address = address};
  const Window* window = Find(address);
  if (window == nullptr) {
    event.value = mask;
    event.access = AccessDetail::kUnclaimed;
  } else {
    // The scope ends with this branch, restoring the previous path before the access's own event,
    // which carries its path itself, is recorded.
    PathScope scope(trace_, path);
    const uint64_t offset = address - window->base;
    // The mask drops bits a device returns beyond the access width.
    event.value = window->device->MmioRead(offset, width) & mask;
    event.name = window->device->MmioName(offset);
  }
  trace_.Record(event);
  return event.value;
}

void MmioBus::Write(uint64_t address, unsigned width, uint64_t value, AccessPath path) {
  value &= AllOnes<uint64_t>(width);
  TraceEvent event{.kind = TraceKind::kMmioWrite,
                   .path = path,
                   .width = width,
                   .address = address,
                   .value = value};
  const Window* window = Find(address);
  if (window == nullptr) {
    event.access = AccessDetail::kUnclaimed;
  } else {
    PathScope scope(trace_, path);
    const uint64_t offset = address - window->base;
    window->device->MmioWrite(offset, width, value);
    event.name = window->device->MmioName(offset);
  }
  trace_.Record(event);
}

} // namespace sim
