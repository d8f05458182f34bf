// The simulator's memory arena. Everything a module sees — service tables, protocol interfaces,
// board data areas, HOBs, handles, device paths — is carved from one page-aligned block mapped
// at a fixed address below 4 GiB. It never moves and nothing in it is ever reallocated, so a
// pointer a module keeps stays valid for the life of the board, and the same layout can be
// mapped at the same addresses for a CPU emulator running the real PE images.
//
// The top of the block is SMRAM: the SMM drivers' SMRAM copies, the SMM system table, the board
// protocols the SMM side produces and, at its very top, the processor's SMM stacks. Everything
// else comes from below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace sim {

class Arena {
public:
  static constexpr uint64_t kBase = 0x40000000; // 1 GiB
  static constexpr uint64_t kSize = 16 * 1024 * 1024;
  static constexpr uint64_t kSmramSize = 2 * 1024 * 1024;
  static constexpr uint64_t kSmramBase = kBase + kSize - kSmramSize;
  // The top of SMRAM, which SMRAM allocations never reach: the SMM stacks of the real back-end.
  static constexpr uint64_t kSmmStackArea = 256 * 1024;

  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Zeroed memory, never freed before the arena goes.
  void* Allocate(size_t size, size_t alignment = 16);

  template <class T>
  T* New() {
    static_assert(__is_trivially_destructible(T), "arena objects are never destroyed");
    return new (Allocate(sizeof(T), alignof(T) < 16 ? 16 : alignof(T))) T{};
  }

  // Zeroed memory in SMRAM, never freed before the arena goes.
  void* AllocateSmram(size_t size, size_t alignment = 16);

  template <class T>
  T* NewInSmram() {
    static_assert(__is_trivially_destructible(T), "arena objects are never destroyed");
    return new (AllocateSmram(sizeof(T), alignof(T) < 16 ? 16 : alignof(T))) T{};
  }

  bool Contains(const void* p, size_t size = 1) const;
  // Whether [address, address + size) lies in SMRAM.
  static bool InSmram(uint64_t address, uint64_t size = 1) {
    return address >= kSmramBase && address - kSmramBase < kSmramSize &&
           size <= kSmramSize - (address - kSmramBase);
  }
  uint64_t Used() const { return next_; }
  uint64_t SmramUsed() const { return smram_next_; }

private:
  uint8_t* base_ = nullptr;
  uint64_t next_ = 0;
  uint64_t smram_next_ = 0; // from kSmramBase
};

} // namespace sim
