#include "hw/card_reader.h"

#include <algorithm>
#include <span>

#include "hw/access_width.h"

namespace sim {
namespace {

constexpr uint16_t kStatusCapabilitiesList = 0x0010;
constexpr uint16_t kClassSdHost = 0x0805;          // base system peripheral, SD host controller
constexpr uint16_t kClassOtherPeripheral = 0x0880; // base system peripheral, other
constexpr uint8_t kMultiFunction = 0x80;

// The registers the write lock guards, per function.
constexpr unsigned kFunction0Vendor[] = {
    CardReaderFunction::kSubsystemIdWrite, CardReaderFunction::kConfig90,
    CardReaderFunction::kConfigD8,         CardReaderFunction::kConfigDC,
    CardReaderFunction::kConfigE8,         CardReaderFunction::kConfigF0,
    CardReaderFunction::kConfigF4,
};
constexpr unsigned kFunction1Vendor[] = {
    CardReaderFunction::kSubsystemId,
    CardReaderFunction::kConfig90,
};

} // namespace

CardReaderFunction::CardReaderFunction(std::string name, unsigned function,
                                       const CardReaderFunction* function0)
    : PciFunction(std::move(name), kVendorId, kDeviceId), function_(function),
      function0_(function == 0 ? this : function0), pm_(Config(), kPmCapability, /*next=*/0) {
  ConfigSpace& config = Config();
  config.Set(0x06, 2, kStatusCapabilitiesList);
  config.Set(0x0A, 2, function == 0 ? kClassSdHost : kClassOtherPeripheral);
  config.Set(0x0E, 1, kMultiFunction);
  config.Set(0x34, 1, kPmCapability);
  if (function_ == 0) {
    for (const unsigned reg : kFunction0Vendor) {
      config.SetWritable(reg, 4, 0xFFFFFFFF);
    }
    config.SetWritable(kLock, 4, 0xFFFFFFFF);
  } else {
    for (const unsigned reg : kFunction1Vendor) {
      config.SetWritable(reg, 4, 0xFFFFFFFF);
    }
  }
  PowerOnReset();
}

bool CardReaderFunction::WriteLocked() const {
  return function0_ != nullptr && (function0_->Get(kLock) & kLockBit) != 0;
}

bool CardReaderFunction::IsVendorRegister(unsigned offset) const {
  const std::span<const unsigned> vendor =
      function_ == 0 ? std::span<const unsigned>(kFunction0Vendor) : kFunction1Vendor;
  return std::ranges::find(vendor, offset) != vendor.end();
}

void CardReaderFunction::PowerOnReset() {
  ConfigSpace& config = Config();
  config.Set(pm_.PmcsrOffset(), 4, PciPowerManagement::kNoSoftReset);
  config.Set(kSubsystemId, 4, 0);
  if (function_ == 0) {
    config.Set(kSubsystemIdWrite, 4, 0);
    config.Set(kConfig90, 4, kConfig90Fn0Reset);
    config.Set(kLock, 4, kLockReset);
    config.Set(kConfigD8, 4, kConfigD8Reset);
    config.Set(kConfigDC, 4, kConfigDCReset);
    config.Set(kConfigE8, 4, kConfigE8Reset);
    config.Set(kConfigF0, 4, kConfigF0Reset);
    config.Set(kConfigF4, 4, kConfigF4Reset);
  } else {
    config.Set(kConfig90, 4, kConfig90Fn1Reset);
  }
}

void CardReaderFunction::ConfigWrite(unsigned offset, unsigned width, uint32_t value) {
  if (!present) {
    PciFunction::ConfigWrite(offset, width, value);
    return;
  }
  // A configuration cycle reaches one dword.
  if (WriteLocked() && IsVendorRegister(offset & ~3u)) {
    ++dropped_writes_;
    return;
  }
  pm_.Write(offset, width, value);
  if (function_ == 0 && Covers(offset, width, kSubsystemIdWrite)) {
    Config().Set(kSubsystemId, 4, Get(kSubsystemIdWrite));
  }
}

const RegisterMap& CardReaderFunction::Registers() const {
  // Both functions: the vendor dword 0x90 and the power-management capability. Function 0 also
  // holds the vendor registers its write lock guards.
  static const auto both = [] {
    std::vector<RegisterSpec> registers = {{kConfig90, 4, "CFG_90"}};
    for (RegisterSpec& pm : PowerManagementRegisters(kPmCapability)) {
      registers.push_back(std::move(pm));
    }
    return registers;
  };
  static const RegisterMap function1(Type0HeaderMap(), both());
  static const RegisterMap function0(function1, {
                                                    {kSubsystemIdWrite, 4, "SSID_WR"},
                                                    {kLock, 4, "LOCK", {{"WRITE_LOCK", 31, 1}}},
                                                    {kConfigD8, 4, "CFG_D8"},
                                                    {kConfigDC, 4, "CFG_DC"},
                                                    {kConfigE8, 4, "CFG_E8"},
                                                    {kConfigF0, 4, "CFG_F0"},
                                                    {kConfigF4, 4, "CFG_F4"},
                                                });
  return function_ == 0 ? function0 : function1;
}

} // namespace sim
