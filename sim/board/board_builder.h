// Building a board from its file: the builder wires the devices a board file names onto the board
// (board_builder.cc), each device's knobs read by its own function (device_knobs.cc), and the
// firmware's side of the board — variables, board data, the producers' answers, the missing
// protocols — by theirs (firmware_knobs.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "sim/board/board.h"
#include "sim/board/json_reader.h"

namespace sim::boardfile {

// Where the ACPI PM block's timer sits is fixed by the hardware model (PM1_TMR at 0x1808).
inline constexpr uint16_t kAcpiPmBaseWithTimer = kPmTimerPort - AcpiPmBlock::kTimer;
inline constexpr uint32_t kDefaultVariableAttributes = 0x7; // non-volatile, boot service, runtime

inline void StoreLittleEndian(uint8_t* at, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

struct Builder {
  Board& b;
  std::string source;
  // Every PCI location and port range taken so far, to refuse two devices in one place.
  std::set<std::pair<unsigned, unsigned>> bus0_taken;

  void TakeBus0(const std::string& path, unsigned device, unsigned function);

  // Maps a device's memory window, refusing (at `field`, its base) one that overlaps memory the
  // simulator keeps at fixed addresses.
  void MapMmio(const Value& field, uint64_t base, uint64_t size, MmioDevice* device);

  // A list of register values: {"offset", "width" (1, 2 or 4; 4 when left out), "value"},
  // written straight into the registers (power-on values, not accesses).
  void Registers(const Value& list, unsigned size,
                 const std::function<void(unsigned, unsigned, uint32_t)>& set);

  void PciConfig(Object& o, PciFunction& f);

  void HostBridge(Object o);

  void RootPort(const Value& item);

  // The root port a device sits behind, by its function number.
  PchRootPort& Behind(const Value& field);

  void Lan(Object o);

  void CardReader(Object o);

  void Lpc(Object o);

  void ChipsetConfig(Object o);

  void Gpio(Object o);

  void AcpiPm(Object o);

  void PmTimer(Object o);

  void Window(Object o);

  void Battery(const Value& item, EmbeddedController::Battery& battery);

  void Ec(Object o);

  void Kbc(Object o);

  void SmiCommandPort(Object o);

  EFI_GUID GuidOf(const Value& field);

  void Variable(const Value& item);

  static std::optional<EFI_GUID> SetupChannelGuid(const std::string& name);

  // The board data areas: named fields, and raw bytes by area and offset.
  void BoardData(Object o);

  void BoardQuery(const Value& list);

  void ByteStore(const Value& list);

  void DeviceIds(const Value& list);

  void Missing(const Value& list);

  // Which board protocols are produced in SMRAM, and whether the SMRAM entries are watched for
  // call-outs too.
  void Smram(Object o);

  void Build(Object top);
};

} // namespace sim::boardfile
