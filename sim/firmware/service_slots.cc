/*
 * Keeps a list of filled slots with two indexes into it, by service function and by thunk address.
 * Slots are only recorded until UseCpu runs; from then on Patch writes a thunk's address into
 * each. The indexes hold positions, not pointers, so they survive the list's growth.
 */
#include "sim/firmware/service_slots.h"

#include <cstring>

namespace sim {

void ServiceSlots::Add(const ServiceSlot& slot) {
  slots_.push_back(slot);
  if (slot.mode == CpuMode::kX64) {
    by_service_.emplace(slot.service, slots_.size() - 1);
  }
  if (cpu_ != nullptr) {
    Patch(slots_.back(), slots_.size() - 1);
  }
}

void ServiceSlots::UseCpu(Cpu& cpu) {
  cpu_ = &cpu;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Patch(slots_[i], i);
  }
}

void ServiceSlots::Patch(ServiceSlot& slot, size_t index) {
  slot.thunk = cpu_->AddThunk(slot.mode, slot.invoke, slot.service, slot.name);
  if (slot.mode == CpuMode::kX64) {
    std::memcpy(slot.slot, &slot.thunk, sizeof(slot.thunk));
  } else {
    // An IA32 slot is 4 bytes wide: storing all 8 would overwrite its neighbour, so the thunk must
    // lie below 4 GiB.
    const auto address = static_cast<uint32_t>(slot.thunk);
    std::memcpy(slot.slot, &address, sizeof(address));
  }
  by_thunk_.emplace(slot.thunk, index);
}

void ServiceSlots::Relocate(const void* from, size_t size, void* to) {
  const auto* begin = static_cast<const uint8_t*>(from);
  for (ServiceSlot& s : slots_) {
    const auto* slot = static_cast<const uint8_t*>(s.slot);
    if (slot >= begin && slot < begin + size) {
      // Only the record moves, so that a later Patch writes to the new place. Moving 0x40 bytes
      // from 0x1000 to 0x8000 turns slot 0x1018 into 0x8018; one at 0x1040 stays.
      s.slot = static_cast<uint8_t*>(to) + (slot - begin);
    }
  }
}

const ServiceSlot* ServiceSlots::ByService(const void* service) const {
  const auto it = by_service_.find(service);
  return it == by_service_.end() ? nullptr : &slots_[it->second];
}

const ServiceSlot* ServiceSlots::ByThunk(uint64_t thunk) const {
  const auto it = by_thunk_.find(thunk);
  return it == by_thunk_.end() ? nullptr : &slots_[it->second];
}

} // namespace sim
