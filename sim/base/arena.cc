#include "sim/base/arena.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace sim {
namespace {

// The mapping of the last arena that went, zeroed, for the next one: a loop of boards then
// reuses pages already in place instead of faulting in fresh ones for every board.
uint8_t* g_parked = nullptr;

} // namespace

Arena::Arena() {
  if (g_parked != nullptr) {
    base_ = std::exchange(g_parked, nullptr);
    return;
  }
  void* p = mmap(reinterpret_cast<void*>(kBase), kSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != kBase) {
    if (p != MAP_FAILED) {
      munmap(p, kSize);
    }
    throw std::runtime_error("cannot map the simulator arena at 0x40000000 (" +
                             std::string(std::strerror(errno)) +
                             "); only one simulated board may exist at a time");
  }
  base_ = static_cast<uint8_t*>(p);
}

Arena::~Arena() {
  if (g_parked == nullptr) {
    std::memset(base_, 0, next_);
    std::memset(base_ + (kSmramBase - kBase), 0, smram_next_);
    g_parked = base_;
  } else {
    munmap(base_, kSize);
  }
}

void* Arena::Allocate(size_t size, size_t alignment) {
  uint64_t start = (next_ + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
  if (start + size > kSmramBase - kBase) {
    throw std::runtime_error("simulator arena exhausted");
  }
  next_ = start + size;
  return base_ + start; // fresh anonymous pages are zero
}

void* Arena::AllocateSmram(size_t size, size_t alignment) {
  uint64_t start = (smram_next_ + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
  if (start + size > kSmramSize - kSmmStackArea) {
    throw std::runtime_error("simulator SMRAM exhausted");
  }
  smram_next_ = start + size;
  return base_ + (kSmramBase - kBase) + start;
}

bool Arena::Contains(const void* p, size_t size) const {
  // In integers: p may be any address a module handed over, and size any length.
  const auto address = reinterpret_cast<uintptr_t>(p);
  const auto base = reinterpret_cast<uintptr_t>(base_);
  return address >= base && address - base <= kSize && size <= kSize - (address - base);
}

} // namespace sim
