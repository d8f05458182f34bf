// The board's gigabit LAN controller: a PCI Express endpoint behind a PCH root port.
//
// Configuration space: command (0x04: I/O space, memory space, bus master), an I/O BAR at 0x10
// decoding 256 ports (bit 0 reads 1; address bits 31:8 writable; the block decodes only while
// bits 31:16 are zero, the processor's I/O space being 64 KiB), and the power-management
// capability at 0x40 with PMCSR at 0x44 (see hw/pci_pm.h).
//
// The I/O block, at the BAR's base:
//   +0x50  UNLOCK   8-bit, plain storage; while both bits 7:6 are set, WAKECTL takes writes.
//   +0x54  WAKECTL  8-bit; bit 5 enables wake. Writes made while UNLOCK bits 7:6 are not both
//                   set are dropped.
//   +0x60  PHYCTL   32-bit PHY control word; the low half is an IEEE 802.3 clause 22 basic
//                   control register: bit 15 reset and bit 9 restart auto-negotiation (both
//                   self-clearing, they read 0), bit 14 loopback, bits 6 and 13 the speed
//                   selection (10: 1000 Mb/s, 01: 100 Mb/s, 00: 10 Mb/s), bit 12
//                   auto-negotiation enable, bit 11 power-down, bit 10 isolate, bit 8 full
//                   duplex, bit 7 collision test. The PHY state follows each write.
//   other offsets read 0 and ignore writes.
// The block answers only while the controller is in D0 with I/O space enabled and its BAR
// holding the base, and the bridges above forward the port (hw/pci_io.h). In D1-D3hot the
// controller still answers configuration cycles, as PCI power management requires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/hw/pci.h"
#include "sim/hw/pci_io.h"
#include "sim/hw/pci_pm.h"
#include "sim/hw/register_map.h"

namespace sim {

// The I/O block's registers, by offset from its base.
struct LanIo {
  static constexpr uint32_t kSize = 0x100;

  struct Unlock {
    static constexpr FieldDecl Key{"UNLOCK", 6, 2, FieldKind::kReadWrite};
    static constexpr uint64_t kOpen = 3; // both bits set
    static constexpr FieldDecl kFields[] = {Key, Bits(0, 6, FieldKind::kReadWrite)};
    static constexpr RegisterDecl Reg{0x50, 1, "UNLOCK", kFields};
  };
  struct WakeCtl {
    static constexpr FieldGate kUnlocked = Unlock::Reg.When(Unlock::Key, Unlock::kOpen);
    static constexpr FieldDecl WakeEnable =
        Gated({"WAKE_EN", 5, 1, FieldKind::kReadWrite}, kUnlocked);
    static constexpr FieldDecl kFields[] = {
        WakeEnable,
        Gated(Bits(0, 5, FieldKind::kReadWrite), kUnlocked),
        Gated(Bits(6, 2, FieldKind::kReadWrite), kUnlocked),
    };
    static constexpr RegisterDecl Reg{0x54, 1, "WAKECTL", kFields};
  };
  struct PhyCtl {
    static constexpr FieldDecl Reset{"RESET", 15, 1, FieldKind::kSelfClearing};
    static constexpr FieldDecl AutoNegEnable{"ANEG_EN", 12, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl PowerDown{"POWER_DOWN", 11, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl RestartAutoNeg{"RESTART_ANEG", 9, 1, FieldKind::kSelfClearing};
    static constexpr FieldDecl Loopback{"LOOPBACK", 14, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl SpeedLsb{"SPEED_LSB", 13, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl Isolate{"ISOLATE", 10, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl FullDuplex{"DUPLEX", 8, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl CollisionTest{"COLLISION_TEST", 7, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl SpeedMsb{"SPEED_MSB", 6, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl kFields[] = {
        Reset,
        Loopback,
        SpeedLsb,
        AutoNegEnable,
        PowerDown,
        Isolate,
        RestartAutoNeg,
        FullDuplex,
        CollisionTest,
        SpeedMsb,
        Bits(0, 6, FieldKind::kReadWrite),
        Bits(16, 16, FieldKind::kReadWrite),
    };
    // Clause 22 power-on value: auto-negotiation enabled, 1000 Mb/s full duplex selected.
    static constexpr RegisterDecl Reg{0x60, 4, "PHYCTL", kFields, 0x00001140};
  };
};

class LanController : public PciFunction, public PciIoTarget, public RegisterSource {
public:
  static constexpr uint16_t kVendorId = 0x8086;
  static constexpr uint16_t kDefaultDeviceId = 0x10D3;
  static constexpr unsigned kIoBar = 0x10;
  static constexpr unsigned kPmCapability = 0x40;
  static constexpr unsigned kPmcsr = kPmCapability + 4;
  // The I/O block's offsets as the board's tests and knobs name them.
  static constexpr uint32_t kIoBlockSize = LanIo::kSize;
  static constexpr unsigned kUnlock = LanIo::Unlock::Reg.offset;
  static constexpr unsigned kWakeControl = LanIo::WakeCtl::Reg.offset;
  static constexpr uint32_t kPhyControlReset = *LanIo::PhyCtl::Reg.reset;

  explicit LanController(std::string name = "LAN", uint16_t device_id = kDefaultDeviceId);

  PciPowerManagement& Pm() { return pm_; }
  const PciPowerManagement& Pm() const { return pm_; }
  unsigned PowerState() const { return pm_.PowerState(); }
  // Knob: the controller sees a wake event (PME status set; signalled when PME is enabled).
  void AssertPme() { pm_.AssertPme(); }

  // The I/O block's registers, for board set-up and inspection (Set/Get ignore the access rules).
  ConfigSpace& IoRegisters() { return io_; }
  const ConfigSpace& IoRegisters() const { return io_; }
  // The base the BAR holds now, or nothing when it decodes no 16-bit I/O address.
  std::optional<uint16_t> IoBase() const;

  bool WakeEnabled() const { return IoField(LanIo::WakeCtl::Reg, LanIo::WakeCtl::WakeEnable); }
  bool PhyPoweredDown() const { return IoField(LanIo::PhyCtl::Reg, LanIo::PhyCtl::PowerDown); }
  bool PhyAutoNegEnabled() const {
    return IoField(LanIo::PhyCtl::Reg, LanIo::PhyCtl::AutoNegEnable);
  }
  unsigned PhyResets() const { return phy_resets_; }
  unsigned PhyAutoNegRestarts() const { return phy_autoneg_restarts_; }
  // The last value written to PHYCTL, as the write left the 32-bit word before the
  // self-clearing bits cleared; nothing until the first write.
  std::optional<uint32_t> LastPhyControlWrite() const { return last_phy_write_; }
  // Writes to WAKECTL dropped because UNLOCK was not open.
  unsigned DroppedWakeControlWrites() const { return dropped_wake_writes_; }

  void ConfigWrite(unsigned offset, unsigned width, uint32_t value) override;
  const RegisterMap& Registers() const override;
  // The I/O block's registers, by offset from its base.
  static const RegisterMap& IoBlockMap();
  // The I/O block's registers (the configuration space is followed as a PCI function's).
  std::string SourceName() const override { return "LAN I/O"; }
  std::vector<RegisterSlot> RegisterSlots() const override;
  void ReadRegisters(uint32_t* values) const override;

  bool DecodesIo(uint16_t port) const override;
  uint32_t IoRead(uint16_t port, unsigned width) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view IoName(uint16_t port) const override;
  PciIoTarget* AsIoTarget() override { return this; }

private:
  bool IoField(const RegisterDecl& r, const FieldDecl& f) const { return io_.FieldOf(r, f) != 0; }

  PciPowerManagement pm_;
  ConfigSpace io_;
  std::optional<uint32_t> last_phy_write_;
  unsigned phy_resets_ = 0;
  unsigned phy_autoneg_restarts_ = 0;
  unsigned dropped_wake_writes_ = 0;
  NameCache io_names_;
};

} // namespace sim
