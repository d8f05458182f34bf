// The PCH's models: the PCI Express root ports (device 28), the LPC bridge (0:31.0) and the
// chipset's fixed I/O blocks the board's firmware touches, GPIO and ACPI power management.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/hw/pci.h"
#include "sim/hw/pci_pm.h"
#include "sim/hw/port_bus.h"
#include "sim/hw/register_map.h"

namespace sim {

// A PCH PCI Express root port: a PCI-to-PCI bridge (bus numbers 0x18, I/O window 0x1C, command
// enables; see hw/pci.h) with
//   0x40  the PCI Express capability; its Root Status register at 0x60 holds the requester of
//         the PME message last received (bits 15:0), PME status (bit 16, write-one-to-clear)
//         and PME pending (bit 17, read-only: a second message arrived while status was set;
//         it becomes the status once software clears the first);
//   0xA0  the power-management capability, PMCSR at 0xA4 (hw/pci_pm.h). Out of D0 the port
//         forwards no configuration, I/O or memory cycle to its secondary side; its own
//         configuration space still answers;
//   0xD8  a port configuration dword, plain storage; bit 0 is the port's wake enable;
//   0xDC  a port configuration dword, plain storage (bit 31 among its writable bits).
// A PME message from below sets Root Status and raises the port's wake event at the chipset
// (wake_event), as does the port's own PME.
// The root port's own configuration registers.
struct RootPortConfig {
  static constexpr unsigned kExpressCapability = 0x40;
  static constexpr unsigned kPmCapability = 0xA0;

  struct RootStatus {
    static constexpr FieldDecl PmeStatus{"PME_Status", 16, 1, FieldKind::kWriteOneToClear};
    static constexpr FieldDecl PmePending{"PME_Pending", 17, 1};
    static constexpr FieldDecl Requester{"PME_Requester", 0, 16};
    static constexpr FieldDecl kFields[] = {Requester, PmeStatus, PmePending};
    static constexpr RegisterDecl Reg{0x60, 4, "RSTS", kFields};
  };
  struct WakeConfig {
    static constexpr FieldDecl WakeEnable{"WAKE_EN", 0, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl kFields[] = {WakeEnable, Bits(1, 31, FieldKind::kReadWrite)};
    // Power-on: some configuration bits set besides the wake enable, so that a write which does
    // not preserve them shows.
    static constexpr RegisterDecl Reg{0xD8, 4, "CFG_D8", kFields, 0x00110000};
  };
  static constexpr RegisterDecl kConfigDC{0xDC, 4, "CFG_DC", kStorage32};
};

class PchRootPort : public PciBridge {
public:
  static constexpr unsigned kPmCapability = RootPortConfig::kPmCapability;
  static constexpr unsigned kPmcsr = kPmCapability + 4;
  static constexpr uint32_t kWakeConfigReset = *RootPortConfig::WakeConfig::Reg.reset;

  PchRootPort(std::string name, uint16_t device_id);

  PciPowerManagement& Pm() { return pm_; }
  const PciPowerManagement& Pm() const { return pm_; }
  unsigned PowerState() const { return pm_.PowerState(); }
  bool WakeEnabled() const {
    return Config().FieldOf(RootPortConfig::WakeConfig::Reg,
                            RootPortConfig::WakeConfig::WakeEnable) != 0;
  }
  bool RootPmeStatus() const {
    return Config().FieldOf(RootPortConfig::RootStatus::Reg,
                            RootPortConfig::RootStatus::PmeStatus) != 0;
  }

  // A PME message from device/function on the secondary bus (the requester is that bus, device
  // and function as the port's bus-number register gives them now). Also a test knob.
  void ReceivePme(unsigned device, unsigned function);

  // Knob: when software clears Root Status PME status and no message is pending, it comes back
  // at once, this many times more; negative: forever.
  int root_pme_reasserts = 0;
  // The chipset side of the port's PME events (the ACPI PM block's PCI Express wake status).
  std::function<void()> wake_event;
  // How many wake events the port has raised.
  unsigned wake_events = 0;

  bool ForwardsDownstream() const override { return pm_.InD0(); }
  void ConfigWrite(unsigned offset, unsigned width, uint32_t value) override;
  const RegisterMap& Registers() const override;

private:
  void SetRootPmeStatus(uint16_t requester);
  void RaiseWakeEvent();

  PciPowerManagement pm_;
  uint16_t pending_requester_ = 0;
};

// The LPC bridge 0:31.0. Two power-management configuration dwords are plain storage with
// decoded names: 0xA0 (bits 10, 27, 28 and 30 matter to the board; bit 27 is bit 3 of the byte
// at 0xA3) and 0xA4 (bit 0). 0xF0 holds the chipset configuration base (RCBA), read-only.
class PchLpcBridge : public PciFunction {
public:
  // Power-on values: a few bits set around the ones the board's firmware moves.
  static constexpr RegisterDecl kPmConfigA0{0xA0, 4, "PMCFG_A0", kStorage32, 0x00000A00};
  static constexpr RegisterDecl kPmConfigA4{0xA4, 4, "PMCFG_A4", kStorage32, 0x00000200};
  static constexpr unsigned kRcba = 0xF0;
  static constexpr uint32_t kPmConfigA4Reset = *kPmConfigA4.reset;

  PchLpcBridge(std::string name, uint16_t device_id, uint32_t rcba);

  uint32_t PmConfigA0() const { return Config().Get(kPmConfigA0.offset, 4); }
  uint32_t PmConfigA4() const { return Config().Get(kPmConfigA4.offset, 4); }

  const RegisterMap& Registers() const override;
};

// A block of I/O registers of the chipset at a fixed base: bytes with per-bit behaviour (the
// ConfigSpace rules: writable, write-one-to-clear, read-only), reached by accesses of 1, 2 or 4
// bytes. An access running past the block reads all ones and is dropped.
class FixedIoBlock : public PortDevice {
public:
  FixedIoBlock(uint16_t base, unsigned size);

  uint16_t Base() const { return base_; }
  // Board set-up and inspection by offset within the block, ignoring the masks.
  ConfigSpace& Registers() { return regs_; }
  const ConfigSpace& Registers() const { return regs_; }
  uint32_t Get(unsigned offset) const { return regs_.Get(offset, 4); }
  void Set(unsigned offset, uint32_t value) { regs_.Set(offset, 4, value); }

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;

protected:
  // Called after a write reached the block, with what it did.
  virtual void AfterWrite(const WriteEffect& /*effect*/) {}
  bool Inside(uint16_t port, unsigned width) const;

private:
  uint16_t base_;
  unsigned size_;
  ConfigSpace regs_;
};

// The GPIO block (0x800-0x87F on this board): 32-bit registers, plain storage, named by offset
// ("GPIO 0x34"). Bit 13 of the dwords at 0x34, 0x38 and 0x64 carries the LAN wake pin.
struct GpioRegs {
  static constexpr FieldDecl LanWake{"LAN_WAKE", 13, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl kLanWakeFields[] = {LanWake, Bits(0, 13, FieldKind::kReadWrite),
                                                 Bits(14, 18, FieldKind::kReadWrite)};
  static constexpr RegisterDecl Reg34{0x34, 4, "GPIO 0x34", kLanWakeFields};
  static constexpr RegisterDecl Reg38{0x38, 4, "GPIO 0x38", kLanWakeFields};
  static constexpr RegisterDecl Reg64{0x64, 4, "GPIO 0x64", kLanWakeFields};
};

class GpioBlock : public FixedIoBlock, public RegisterSource {
public:
  static constexpr unsigned kSize = 0x80;
  explicit GpioBlock(uint16_t base);
  // The registers whose pins are known, by offset from the block's base.
  static const RegisterMap& Map();
  std::string_view PortName(uint16_t port) const override;
  std::string SourceName() const override { return "GPIO"; }
  std::vector<RegisterSlot> RegisterSlots() const override;
  void ReadRegisters(uint32_t* values) const override;

private:
  NameCache names_;
};

// The ACPI power-management block (0x1800-0x187F on this board, the PM timer at +0x08 being its
// own device): PM1_STS (+0x00, write-one-to-clear), PM1_EN (+0x02), PM1_CNT (+0x04),
// GPE0_STS (+0x20, 64 bits, write-one-to-clear; bit 9 is the PCI Express wake status) and
// GPE0_EN (+0x28, 64 bits). Status bits are set by the chipset whatever the enables say.
// The ACPI PM block's registers, by offset from its base. Status bits are cleared by a one.
struct AcpiPmRegs {
  static constexpr FieldDecl kStatus16[] = {Bits(0, 16, FieldKind::kWriteOneToClear)};
  static constexpr RegisterDecl Pm1Status{0x00, 2, "PM1_STS", kStatus16};
  static constexpr RegisterDecl Pm1Enable{0x02, 2, "PM1_EN", kStorage16};
  static constexpr RegisterDecl Pm1Control{0x04, 4, "PM1_CNT", kStorage32};
  static constexpr unsigned kTimer = 0x08; // the PM timer's own device
  struct Gpe0Status {
    static constexpr FieldDecl PciExpress{"PCI_EXP_STS", 9, 1, FieldKind::kWriteOneToClear};
    static constexpr FieldDecl kFields[] = {PciExpress, Bits(0, 9, FieldKind::kWriteOneToClear),
                                            Bits(10, 54, FieldKind::kWriteOneToClear)};
    static constexpr RegisterDecl Reg{0x20, 8, "GPE0_STS", kFields};
  };
  struct Gpe0Enable {
    static constexpr FieldDecl PciExpress{"PCI_EXP_EN", 9, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl kFields[] = {PciExpress, Bits(0, 9, FieldKind::kReadWrite),
                                            Bits(10, 54, FieldKind::kReadWrite)};
    static constexpr RegisterDecl Reg{0x28, 8, "GPE0_EN", kFields};
  };
};

class AcpiPmBlock : public FixedIoBlock, public RegisterSource {
public:
  static constexpr unsigned kSize = 0x80;
  static constexpr unsigned kTimer = AcpiPmRegs::kTimer;
  static constexpr uint32_t kGpe0PciExpress =
      static_cast<uint32_t>(AcpiPmRegs::Gpe0Status::PciExpress.Mask());

  explicit AcpiPmBlock(uint16_t base);

  uint32_t Gpe0Status() const { return Get(AcpiPmRegs::Gpe0Status::Reg.offset); }
  // The block's registers, by offset from its base.
  static const RegisterMap& Map();
  std::string SourceName() const override { return "ACPI PM"; }
  // The general-purpose event registers: what the modules' wake arming changes.
  std::vector<RegisterSlot> RegisterSlots() const override;
  void ReadRegisters(uint32_t* values) const override;
  uint32_t Gpe0Enable() const { return Get(AcpiPmRegs::Gpe0Enable::Reg.offset); }
  // Knob and chipset input: sets GPE0 status bits (bits 31:0).
  void AssertGpe0(uint32_t bits);
  // Knob: each of bits comes back at once when software clears it, this many times more;
  // negative: forever.
  void SetGpe0Reasserts(uint32_t bits, int times);

  std::string_view PortName(uint16_t port) const override;

protected:
  void AfterWrite(const WriteEffect& effect) override;

private:
  std::array<int, 32> gpe0_reasserts_{};
  NameCache names_;
};

} // namespace sim
