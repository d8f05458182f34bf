// The card-reader controller behind PCH root port 0:28.6: a PCI Express endpoint with two
// functions, each identifying itself as vendor 0x1217, device 0x8134 (the dword 0x81341217 at
// register 0x00).
//
// Both functions: command (0x04), the power-management capability at 0xA0 with PMCSR at 0xA4
// (power state in bits 1:0, 3 = D3hot; see hw/pci_pm.h), the subsystem identifier at 0x2C
// (device << 16 | vendor) and a vendor configuration dword at 0x90.
// Function 0 vendor registers, 32 bits each:
//   0x40  SSID_WR  the subsystem identifier function 0 reports: its 0x2C is read-only and
//                  shows what this register holds
//   0x90  CFG_90   bits 1:0 and 8 are the ones firmware programs
//   0xD0  LOCK     bit 31 is the vendor write lock; bits 30:0 plain storage. Always writable.
//   0xD8  CFG_D8   bit 30
//   0xDC  CFG_DC   bit 6 and bit 0
//   0xE8  CFG_E8   bits 3:2
//   0xF0  CFG_F0   bits 14:12
//   0xF4  CFG_F4   bits 19:18, 13:10 and 1
// Function 1 vendor registers: 0x2C (its subsystem identifier, writable) and 0x90.
//
// The write lock: while bit 31 of function 0's 0xD0 is set, a configuration write that reaches
// any vendor register of either function is dropped whole and counted; reads are unaffected.
// The controller comes out of reset with the lock set and its vendor registers at their
// power-on values (PowerOnReset, also what a power loss in S3 leaves). The power-on values have
// the programmed bits in the state opposite to the firmware's and other bits set around them,
// so that a step left out, made while locked, or written without preserving the rest shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/hw/pci.h"
#include "sim/hw/pci_pm.h"
#include "sim/hw/register_map.h"

namespace sim {

// The functions' vendor registers. Power-on values have the programmed bits in the state
// opposite to the firmware's and other bits set around them.
struct CardReaderConfig {
  // Function 0's write lock; bits 30:0 plain storage. Always writable.
  struct Lock {
    static constexpr FieldDecl WriteLock{"WRITE_LOCK", 31, 1, FieldKind::kReadWrite};
    static constexpr FieldDecl kFields[] = {WriteLock, Bits(0, 31, FieldKind::kReadWrite)};
    static constexpr RegisterDecl Reg{0xD0, 4, "LOCK", kFields, 0x80000005};
  };
  // A vendor register takes writes only while function 0's lock is clear.
  static constexpr FieldGate kUnlocked = Lock::Reg.When(Lock::WriteLock, 0);
  static constexpr FieldDecl kVendor16[] = {Gated(Bits(0, 16, FieldKind::kReadWrite), kUnlocked)};
  static constexpr FieldDecl kVendor32[] = {Gated(Bits(0, 32, FieldKind::kReadWrite), kUnlocked)};

  // Function 0.
  static constexpr RegisterDecl SubsystemIdWrite = Number({0x40, 4, "SSID_WR", kVendor32, 0});
  static constexpr RegisterDecl Config90Fn0{0x90, 4, "CFG_90", kVendor32, 0x00000010};
  static constexpr RegisterDecl ConfigD8{0xD8, 4, "CFG_D8", kVendor32, 0x00000C01};
  static constexpr RegisterDecl ConfigDC{0xDC, 4, "CFG_DC", kVendor32, 0x0000A041};
  static constexpr RegisterDecl ConfigE8{0xE8, 4, "CFG_E8", kVendor32, 0x0000010D};
  static constexpr RegisterDecl ConfigF0{0xF0, 4, "CFG_F0", kVendor32, 0x00000101};
  static constexpr RegisterDecl ConfigF4{0xF4, 4, "CFG_F4", kVendor32, 0x00040801};
  // Function 0's subsystem identifier is read-only and shows what SSID_WR holds.
  static constexpr RegisterDecl SubsystemVendorFn0 =
      Number({PciHeader::kSubsystemIds, 2, "SVID", {}, 0});
  static constexpr RegisterDecl SubsystemFn0 =
      Number({PciHeader::kSubsystemIds + 2, 2, "SID", {}, 0});

  // Function 1: its subsystem identifier is written directly.
  static constexpr RegisterDecl Config90Fn1{0x90, 4, "CFG_90", kVendor32, 0x00000110};
  static constexpr RegisterDecl SubsystemVendorFn1 =
      Number({PciHeader::kSubsystemIds, 2, "SVID", kVendor16, 0});
  static constexpr RegisterDecl SubsystemFn1 =
      Number({PciHeader::kSubsystemIds + 2, 2, "SID", kVendor16, 0});
};

class CardReaderFunction : public PciFunction {
public:
  static constexpr uint16_t kVendorId = 0x1217;
  static constexpr uint16_t kDeviceId = 0x8134;
  static constexpr uint32_t kIdentity = 0x81341217;
  static constexpr unsigned kPmCapability = 0xA0;
  static constexpr unsigned kPmcsr = kPmCapability + 4;

  // Registers as the board's tests name them.
  static constexpr unsigned kSubsystemId = PciHeader::kSubsystemIds;
  static constexpr unsigned kConfig90 = CardReaderConfig::Config90Fn0.offset;
  static constexpr unsigned kLock = CardReaderConfig::Lock::Reg.offset;
  static constexpr uint32_t kLockBit =
      static_cast<uint32_t>(CardReaderConfig::Lock::WriteLock.Mask());
  static constexpr uint32_t kLockReset = *CardReaderConfig::Lock::Reg.reset;
  static constexpr unsigned kConfigDC = CardReaderConfig::ConfigDC.offset;
  static constexpr uint32_t kConfigDCReset = *CardReaderConfig::ConfigDC.reset;
  static constexpr unsigned kConfigF0 = CardReaderConfig::ConfigF0.offset;
  static constexpr unsigned kConfigF4 = CardReaderConfig::ConfigF4.offset;

  // function is 0 or 1. Function 1 takes its write lock from function0, which must outlive it.
  CardReaderFunction(std::string name, unsigned function,
                     const CardReaderFunction* function0 = nullptr);

  unsigned Function() const { return function_; }
  PciPowerManagement& Pm() { return pm_; }
  const PciPowerManagement& Pm() const { return pm_; }
  unsigned PowerState() const { return pm_.PowerState(); }
  // Whether the vendor registers take writes now (function 0's lock bit clear).
  bool WriteLocked() const;
  uint32_t Get(unsigned offset) const { return Config().Get(offset, 4); }
  // Writes dropped because the lock was set.
  unsigned DroppedWrites() const { return dropped_writes_; }

  // Back to the power-on values: vendor registers, subsystem identifier, lock, D0. A board that
  // gives its own power-on values keeps them with KeepAsPowerOn once it has set them.
  void PowerOnReset();
  void KeepAsPowerOn();

  void ConfigWrite(unsigned offset, unsigned width, uint32_t value) override;
  const RegisterMap& Registers() const override;

private:
  unsigned function_;
  const CardReaderFunction* function0_;
  PciPowerManagement pm_;
  unsigned dropped_writes_ = 0;
  // The board's own power-on configuration, every dword, once KeepAsPowerOn has taken it.
  std::optional<std::array<uint32_t, 64>> power_on_;
};

} // namespace sim
