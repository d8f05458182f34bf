// The board's DEVICE_ID_PROTOCOL: the identifier pair (vendor, product) of an on-board device by
// selector. The board description sets the pair per selector; a selector without a device
// answers EFI_NOT_FOUND and leaves both identifiers alone. Each call is traced as
// "DeviceId.GetDeviceIds (10) = 8087:07DA" and recorded; the service fault knob of the core
// applies under that name (a failed call leaves both identifiers alone).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "board/device_id.h"
#include "sim/base/arena.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/produced_interface.h"

namespace sim {

class DeviceIdProducer : public ProducedInterface<DEVICE_ID_PROTOCOL> {
public:
  static constexpr FaultKnob kService = FaultKnob::kGetDeviceIds;

  struct Ids {
    uint16_t vendor = 0;
    uint16_t product = 0;
  };

  DeviceIdProducer(Arena& arena, FirmwareCore& core);

  void SetDevice(uint8_t selector, Ids ids) { devices_[selector] = ids; }
  void RemoveDevice(uint8_t selector) { devices_.erase(selector); }
  std::optional<Ids> DeviceFor(uint8_t selector) const;

  // Every call, in order, by selector.
  const std::vector<uint8_t>& Calls() const { return calls_; }

private:
  static EFI_STATUS EFIAPI GetDeviceIds(UINT8 Selector, UINT16* FirstId, UINT16* SecondId);

  std::map<uint8_t, Ids> devices_;
  std::vector<uint8_t> calls_;
};

} // namespace sim
