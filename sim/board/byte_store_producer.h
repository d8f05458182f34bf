// The board's BYTE_STORE_PROTOCOL: numbered one-byte items kept by the board. The board
// description sets the items it holds; reading an item the store does not hold answers
// EFI_NOT_FOUND and leaves the caller's byte alone, and writing an item creates it. Each call
// is traced as "ByteStore.ReadByte (2) = 0x40" or "ByteStore.WriteByte (51, 0x01)" and recorded;
// the service fault knob of the core applies under those names (a failed read leaves the
// caller's byte alone, a failed write changes nothing).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "board/byte_store.h"
#include "sim/base/arena.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/produced_interface.h"

namespace sim {

class ByteStoreProducer : public ProducedInterface<BYTE_STORE_PROTOCOL> {
public:
  static constexpr FaultKnob kReadService = FaultKnob::kReadByte;
  static constexpr FaultKnob kWriteService = FaultKnob::kWriteByte;

  ByteStoreProducer(Arena& arena, FirmwareCore& core);

  // The store's contents, for board set-up and inspection (untraced).
  void Set(uint32_t index, uint8_t value) { items_[index] = value; }
  void Remove(uint32_t index) { items_.erase(index); }
  std::optional<uint8_t> Get(uint32_t index) const;

  struct Call {
    bool write;
    uint32_t index;
    uint8_t value; // written, or read back (when the read succeeded)
    EFI_STATUS status;
  };
  // Every call, in order.
  const std::vector<Call>& Calls() const { return calls_; }
  // The writes alone, in order.
  std::vector<Call> Writes() const;

private:
  static EFI_STATUS EFIAPI ReadByte(UINT32 Index, UINT8* Value);
  static EFI_STATUS EFIAPI WriteByte(UINT32 Index, UINT8 Value);

  std::map<uint32_t, uint8_t> items_;
  std::vector<Call> calls_;
};

} // namespace sim
