/*
 * Keeps numbered bytes that firmware reads and writes through two exported static handlers, both
 * finding the store through CurrentBoard(). Set() and WriteByte fill the same map, so a read sees
 * whichever wrote last. Each handler asks the fault knob first and records its call with the final
 * status on every path.
 */
#include "sim/board/byte_store_producer.h"

#include <fmt/format.h>

#include "sim/base/names.h"
#include "sim/board/board.h"

namespace sim {

ByteStoreProducer::ByteStoreProducer(Arena& arena, FirmwareCore& core)
    : ProducedInterface(arena, core) {
  core.Export<ReadByte>(&interface_->ReadByte, "BYTE_STORE.ReadByte");
  core.Export<WriteByte>(&interface_->WriteByte, "BYTE_STORE.WriteByte");
}

std::optional<uint8_t> ByteStoreProducer::Get(uint32_t index) const {
  return Lookup(items_, index);
}

// Failed writes are copied too, so check status before taking an entry as stored.
std::vector<ByteStoreProducer::Call> ByteStoreProducer::Writes() const {
  std::vector<Call> writes;
  for (const Call& call : calls_) {
    if (call.write) {
      writes.push_back(call);
    }
  }
  return writes;
}

EFI_STATUS EFIAPI ByteStoreProducer::ReadByte(UINT32 Index, UINT8* Value) {
  ByteStoreProducer& self = *CurrentBoard().byte_store;
  const std::string args = fmt::format("({})", Index);
  if (const std::optional<EFI_STATUS> fault = self.core_.Faulted(kReadService, args)) {
    self.calls_.push_back({false, Index, 0, *fault});
    return *fault;
  }
  EFI_STATUS status = EFI_SUCCESS;
  uint8_t value = 0;
  // The pointer is checked before the lookup, so a null pointer gets EFI_INVALID_PARAMETER even
  // for an item the store does not hold.
  if (Value == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (const std::optional<uint8_t> item = self.Get(Index)) {
    value = *item;
    *Value = value;
  } else {
    status = EFI_NOT_FOUND;
  }
  // value is still 0 here unless the read succeeded; status is what tells a stored 0 from a failed
  // read.
  self.calls_.push_back({false, Index, value, status});
  self.core_.TraceService(kReadService, EFI_ERROR(status)
                                            ? args + " = " + StatusName(status)
                                            : fmt::format("{} = 0x{:02X}", args, value));
  return status;
}

EFI_STATUS EFIAPI ByteStoreProducer::WriteByte(UINT32 Index, UINT8 Value) {
  ByteStoreProducer& self = *CurrentBoard().byte_store;
  const std::string args = fmt::format("({}, 0x{:02X})", Index, Value);
  if (const std::optional<EFI_STATUS> fault = self.core_.Faulted(kWriteService, args)) {
    self.calls_.push_back({true, Index, Value, *fault});
    return *fault;
  }
  self.items_[Index] = Value;
  self.calls_.push_back({true, Index, Value, EFI_SUCCESS});
  self.core_.TraceService(kWriteService, args);
  return EFI_SUCCESS;
}

} // namespace sim
