#include "sim/hw/card_reader.h"

#include <algorithm>
#include <span>

#include "sim/hw/access_width.h"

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
  config.Set(PciHeader::kStatus, 2, kStatusCapabilitiesList);
  config.Set(PciHeader::kClass, 2, function == 0 ? kClassSdHost : kClassOtherPeripheral);
  config.Set(PciHeader::kHeaderType, 1, kMultiFunction);
  config.Set(PciHeader::kCapabilitiesPointer, 1, kPmCapability);
  Registers().ApplyMasks(config);
  PowerOnReset();
}

bool CardReaderFunction::WriteLocked() const {
  return function0_ != nullptr && (function0_->Get(kLock) & kLockBit) != 0;
}

bool CardReaderFunction::IsVendorRegister(unsigned offset) const {
  const std::span<const unsigned> vendor =
      function_ == 0 ? std::span<const unsigned>(kFunction0Vendor) : kFunction1Vendor;
  return std::find(vendor.begin(), vendor.end(), offset) != vendor.end();
}

void CardReaderFunction::PowerOnReset() {
  ConfigSpace& config = Config();
  if (power_on_) {
    for (unsigned dword = 0; dword < power_on_->size(); ++dword) {
      config.Set(dword * 4, 4, (*power_on_)[dword]);
    }
    return;
  }
  config.Set(pm_.PmcsrOffset(), 4, PciPowerManagement::kNoSoftReset);
  Registers().ApplyReset(config);
}

void CardReaderFunction::KeepAsPowerOn() {
  std::array<uint32_t, 64> values{};
  for (unsigned dword = 0; dword < values.size(); ++dword) {
    values[dword] = Config().Get(dword * 4, 4);
  }
  power_on_ = values;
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
  // Both functions: the subsystem identifiers, the vendor dword 0x90 and the power-management
  // capability. Function 0 also holds the vendor registers its write lock guards; function 1's
  // subsystem identifiers are written directly.
  static const auto both = [](uint32_t config90_reset, uint64_t subsystem_writable) {
    std::vector<RegisterDecl> registers = {
        {.offset = kSubsystemId,
         .size = 2,
         .name = "SVID",
         .reset = 0,
         .writable = subsystem_writable},
        {.offset = kSubsystemId + 2,
         .size = 2,
         .name = "SID",
         .reset = 0,
         .writable = subsystem_writable},
        {.offset = kConfig90,
         .size = 4,
         .name = "CFG_90",
         .reset = config90_reset,
         .writable = 0xFFFFFFFF},
    };
    for (RegisterDecl& pm : PowerManagementRegisters(kPmCapability)) {
      registers.push_back(std::move(pm));
    }
    return registers;
  };
  static const RegisterMap function1(Type0HeaderMap(), both(kConfig90Fn1Reset, 0xFFFF));
  static const RegisterMap function0(RegisterMap(Type0HeaderMap(), both(kConfig90Fn0Reset, 0)),
                                     {
                                         {.offset = kSubsystemIdWrite,
                                          .size = 4,
                                          .name = "SSID_WR",
                                          .reset = 0,
                                          .writable = 0xFFFFFFFF},
                                         {.offset = kLock,
                                          .size = 4,
                                          .name = "LOCK",
                                          .fields = {{"WRITE_LOCK", 31, 1}},
                                          .reset = kLockReset,
                                          .writable = 0xFFFFFFFF},
                                         {.offset = kConfigD8,
                                          .size = 4,
                                          .name = "CFG_D8",
                                          .reset = kConfigD8Reset,
                                          .writable = 0xFFFFFFFF},
                                         {.offset = kConfigDC,
                                          .size = 4,
                                          .name = "CFG_DC",
                                          .reset = kConfigDCReset,
                                          .writable = 0xFFFFFFFF},
                                         {.offset = kConfigE8,
                                          .size = 4,
                                          .name = "CFG_E8",
                                          .reset = kConfigE8Reset,
                                          .writable = 0xFFFFFFFF},
                                         {.offset = kConfigF0,
                                          .size = 4,
                                          .name = "CFG_F0",
                                          .reset = kConfigF0Reset,
                                          .writable = 0xFFFFFFFF},
                                         {.offset = kConfigF4,
                                          .size = 4,
                                          .name = "CFG_F4",
                                          .reset = kConfigF4Reset,
                                          .writable = 0xFFFFFFFF},
                                     });
  return function_ == 0 ? function0 : function1;
}

} // namespace sim
