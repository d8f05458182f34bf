/*
 * Models a PCI Ethernet function whose 256-byte register block sits behind an I/O BAR.
 * Configuration writes pass through the power-management object, and DecodesIo then combines
 * presence, power state, the command register and the BAR to decide whether a port belongs to the
 * block. IoRead and IoWrite turn the port into an offset and leave the bit rules to the register
 * map's masks. Both dereference IoBase() without a check, so call them only for a port that
 * DecodesIo accepts in the current state.
 */
#include "sim/hw/lan_controller.h"

#include <fmt/format.h>

#include "sim/hw/access_width.h"

namespace sim {
namespace {

constexpr uint16_t kClassEthernet = 0x0200; // network controller, Ethernet
constexpr uint32_t kIoBarAddressBits = 0xFFFFFF00;
constexpr uint32_t kIoBarUpperBits = 0xFFFF0000;

} // namespace

LanController::LanController(std::string name, uint16_t device_id)
    : PciFunction(std::move(name), kVendorId, device_id), pm_(Config(), kPmCapability, /*next=*/0) {
  ConfigSpace& config = Config();
  SetClassCode(kClassEthernet);
  ListCapabilities(kPmCapability);
  DefineIoBar(kIoBar, kIoBlockSize);
  // Every address bit above the block is a BAR bit; the upper half must hold zero to decode.
  config.SetWritable(kIoBar, 4, kIoBarAddressBits);

  IoBlockMap().ApplyMasks(io_);
  IoBlockMap().ApplyReset(io_);
}

std::optional<uint16_t> LanController::IoBase() const {
  const uint32_t bar = Config().Get(kIoBar, 4);
  // A BAR of 0x00003001 gives base 0x3000, while 0x00013001 gives nothing. A BAR of zero is still
  // a base, port 0, not an empty result.
  if ((bar & kIoBarUpperBits) != 0) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(bar & kIoBarAddressBits);
}

void LanController::ConfigWrite(unsigned offset, unsigned width, uint32_t value) {
  if (!present) {
    PciFunction::ConfigWrite(offset, width, value);
    return;
  }
  pm_.Write(offset, width, value);
}

const RegisterMap& LanController::Registers() const {
  static const RegisterMap map(Type0HeaderMap(), PowerManagementRegisters(kPmCapability));
  return map;
}

const RegisterMap& LanController::IoBlockMap() {
  static const RegisterMap map({LanIo::Unlock::Reg, LanIo::WakeCtl::Reg, LanIo::PhyCtl::Reg});
  return map;
}

bool LanController::DecodesIo(uint16_t port) const {
  if (!present || !pm_.InD0() || Config().FieldOf(PciCommand::Reg, PciCommand::IoSpace) == 0) {
    return false;
  }
  const std::optional<uint16_t> base = IoBase();
  // Only the first port is tested here; IoRead and IoWrite check the width. Base 0x3000 matches
  // 0x3000 to 0x30FF.
  return base.has_value() && *base <= port && port - *base < kIoBlockSize;
}

uint32_t LanController::IoRead(uint16_t port, unsigned width) {
  const unsigned offset = port - *IoBase();
  // An access crossing the end is refused whole: offset 0xFE with width 4 would end at 0x102, so
  // even its first two bytes read as ones.
  if (offset + width > kIoBlockSize) {
    return AllOnes(width);
  }
  return io_.Read(offset, width);
}

void LanController::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  const unsigned offset = port - *IoBase();
  if (offset + width > kIoBlockSize) {
    return;
  }
  const WriteEffect effect = io_.Write(offset, width, value);
  // WAKECTL is the one register in the block with gated fields, so the count does not look at the
  // offset.
  if (effect.dropped) {
    ++dropped_wake_writes_;
  }
  // The PHY acts on the word as written, self-clearing bits included.
  const RegisterDecl& phy = LanIo::PhyCtl::Reg;
  if (effect.Reaches(phy)) {
    // Get reads the word after the self-clearing bits have dropped, so the pulsed bits are put
    // back. Writing 0x9140 stores 0x1140, and the pulse 0x8000 restores 0x9140, which counts one
    // reset. A narrower write still records the full 32-bit word.
    const auto word = static_cast<uint32_t>(io_.Get(phy.offset, phy.size) | effect.PulsedIn(phy));
    last_phy_write_ = word;
    if (LanIo::PhyCtl::Reset.Of(word) != 0) {
      ++phy_resets_;
    }
    if (LanIo::PhyCtl::RestartAutoNeg.Of(word) != 0) {
      ++phy_autoneg_restarts_;
    }
  }
}

std::vector<RegisterSlot> LanController::RegisterSlots() const {
  std::vector<RegisterSlot> slots;
  for (const RegisterDecl& r : IoBlockMap().Registers()) {
    slots.push_back({fmt::format("+{:02X} {}", r.offset, r.name), 8 * r.size, r.name, &r});
  }
  return slots;
}

void LanController::ReadRegisters(uint32_t* values) const {
  // Walks the same map as RegisterSlots, so each value lines up with its slot; the caller's array
  // needs room for one value per register.
  for (const RegisterDecl& r : IoBlockMap().Registers()) {
    *values++ = io_.Get(r.offset, r.size);
  }
}

std::string_view LanController::IoName(uint16_t port) const {
  const std::optional<uint16_t> base = IoBase();
  const unsigned offset = base ? port - *base : 0;
  // Names are cached by offset, not port, so they stay right when the BAR moves.
  return io_names_.Get(offset, [this, offset] {
    if (const RegisterDecl* r = IoBlockMap().At(offset)) {
      return Name() + " " + r->name;
    }
    return fmt::format("{} +0x{:02X}", Name(), offset);
  });
}

} // namespace sim
