// The service slots the core hands the modules: every function pointer in a table or interface
// the board fills, with the simulator function behind it. On the host back-end a slot holds the
// function (or its watching wrapper); once the real back-end is in use it holds the address of a
// CPU thunk that reads the call's arguments by the slot's convention and runs the same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/cpu/guest_abi.h"

namespace sim {

struct ServiceSlot {
  void* slot;
  void* service;
  ThunkInvoker invoke;
  CpuMode mode;
  const char* name;
  uint64_t thunk = 0; // real back-end
};

class ServiceSlots {
public:
  // Records a filled slot; on the real back-end its thunk goes in at once.
  void Add(const ServiceSlot& slot);
  // Switches every slot, and every one added later, to a thunk on this CPU.
  void UseCpu(Cpu& cpu);
  // The slots inside `size` bytes at `from` are now at the same offsets from `to`.
  void Relocate(const void* from, size_t size, void* to);

  // The first x64 slot a service fills, and the slot of a real-image thunk; or null.
  const ServiceSlot* ByService(const void* service) const;
  const ServiceSlot* ByThunk(uint64_t thunk) const;

private:
  void Patch(ServiceSlot& slot, size_t index);

  Cpu* cpu_ = nullptr;
  std::vector<ServiceSlot> slots_;
  std::unordered_map<const void*, size_t> by_service_;
  std::unordered_map<uint64_t, size_t> by_thunk_;
};

} // namespace sim
