/*
 * Answers identifier queries from a table keyed by selector. The static handler takes its producer
 * from CurrentBoard() and records the selector, then checks the fault knob, the two pointers and
 * the table in that order. The identifiers are written when all three checks pass.
 */
#include "sim/board/device_id_producer.h"

#include <fmt/format.h>

#include "sim/base/names.h"
#include "sim/board/board.h"

namespace sim {

DeviceIdProducer::DeviceIdProducer(Arena& arena, FirmwareCore& core)
    : ProducedInterface(arena, core) {
  core.Export<GetDeviceIds>(&interface_->GetDeviceIds, "DEVICE_ID.GetDeviceIds");
}

std::optional<DeviceIdProducer::Ids> DeviceIdProducer::DeviceFor(uint8_t selector) const {
  return Lookup(devices_, selector);
}

EFI_STATUS EFIAPI DeviceIdProducer::GetDeviceIds(UINT8 Selector, UINT16* FirstId,
                                                 UINT16* SecondId) {
  DeviceIdProducer& self = *CurrentBoard().device_id;
  // Recorded first, so Calls() includes failed queries, though without their status.
  self.calls_.push_back(Selector);
  const std::string args = fmt::format("({})", Selector);
  if (const std::optional<EFI_STATUS> fault = self.core_.Faulted(kService, args)) {
    return *fault;
  }
  // Both pointers are required: with one null, the other identifier is not written either and the
  // selector is not looked up.
  if (FirstId == nullptr || SecondId == nullptr) {
    self.core_.TraceService(kService, args + " = " + StatusName(EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  const std::optional<Ids> ids = self.DeviceFor(Selector);
  if (!ids) {
    self.core_.TraceService(kService, args + " = " + StatusName(EFI_NOT_FOUND));
    return EFI_NOT_FOUND;
  }
  *FirstId = ids->vendor;
  *SecondId = ids->product;
  self.core_.TraceService(kService,
                          fmt::format("{} = {:04X}:{:04X}", args, ids->vendor, ids->product));
  return EFI_SUCCESS;
}

} // namespace sim
