/*
 * Models one PCI function of a card reader, with function 0 and function 1 sharing this class but
 * using different register maps. The constructor sets up identity, masks and the link to function
 * 0, then loads the power-on values. Later writes go through the power-management capability,
 * which reports whether they were dropped and which registers they reached. KeepAsPowerOn changes
 * what the next PowerOnReset restores.
 */
#include "sim/hw/card_reader.h"

#include "sim/hw/access_width.h"

namespace sim {
namespace {

constexpr uint16_t kClassSdHost = 0x0805;          // base system peripheral, SD host controller
constexpr uint16_t kClassOtherPeripheral = 0x0880; // base system peripheral, other
constexpr uint8_t kMultiFunction = 0x80;

} // namespace

CardReaderFunction::CardReaderFunction(std::string name, unsigned function,
                                       const CardReaderFunction* function0)
    : PciFunction(std::move(name), kVendorId, kDeviceId), function_(function),
      function0_(function == 0 ? this : function0), pm_(Config(), kPmCapability, /*next=*/0) {
  ConfigSpace& config = Config();
  SetClassCode(function == 0 ? kClassSdHost : kClassOtherPeripheral);
  // Bit 7 of the header type tells PCI enumeration to look for functions above 0.
  config.Set(PciHeader::kHeaderType, 1, kMultiFunction);
  ListCapabilities(kPmCapability);
  Registers().ApplyMasks(config);
  // Function 1's vendor registers follow function 0's lock.
  if (function0_ != nullptr && function0_ != this) {
    config.SetGateSource(&function0_->Config());
  }
  PowerOnReset();
}

bool CardReaderFunction::WriteLocked() const {
  using Lock = CardReaderConfig::Lock;
  // Without a function 0 there is no lock to read, so the answer is unlocked.
  return function0_ != nullptr && function0_->Config().FieldOf(Lock::Reg, Lock::WriteLock) != 0;
}

void CardReaderFunction::PowerOnReset() {
  ConfigSpace& config = Config();
  // Empty until KeepAsPowerOn runs, so the reset done in the constructor uses the register map's
  // values.
  if (power_on_) {
    for (unsigned dword = 0; dword < power_on_->size(); ++dword) {
      config.Set(dword * 4, 4, (*power_on_)[dword]);
    }
    return;
  }
  Registers().ApplyReset(config);
}

void CardReaderFunction::KeepAsPowerOn() {
  // 64 dwords cover the 256 bytes of configuration space, the last one at offset 252.
  std::array<uint32_t, 64> values{};
  for (unsigned dword = 0; dword < values.size(); ++dword) {
    values[dword] = Config().Get(dword * 4, 4);
  }
  power_on_ = values;
}

void CardReaderFunction::ConfigWrite(unsigned offset, unsigned width, uint32_t value) {
  // A function that is not present leaves the write to the base class, so neither the
  // power-management state nor the dropped count changes.
  if (!present) {
    PciFunction::ConfigWrite(offset, width, value);
    return;
  }
  const WriteEffect effect = pm_.Write(offset, width, value);
  // A write the lock stops is dropped whole.
  if (effect.dropped) {
    ++dropped_writes_;
    return;
  }
  if (function_ == 0 && effect.Reaches(CardReaderConfig::SubsystemIdWrite)) {
    // The register is read back instead of using value, because a narrow write carries only some
    // of its bytes.
    Config().Set(kSubsystemId, 4, Get(CardReaderConfig::SubsystemIdWrite.offset));
  }
}

const RegisterMap& CardReaderFunction::Registers() const {
  // Both functions: the subsystem identifiers, the vendor dword 0x90 and the power-management
  // capability. Function 0 also holds the vendor registers its write lock guards.
  using R = CardReaderConfig;
  static const auto both = [](const RegisterDecl& svid, const RegisterDecl& sid,
                              const RegisterDecl& config90) {
    std::vector<RegisterDecl> registers = {svid, sid, config90};
    for (const RegisterDecl& pm : PowerManagementRegisters(kPmCapability)) {
      registers.push_back(pm);
    }
    return registers;
  };
  // The static maps are built once and shared by all instances, so they must hold no state of a
  // single device.
  static const RegisterMap function1(Type0HeaderMap(),
                                     both(R::SubsystemVendorFn1, R::SubsystemFn1, R::Config90Fn1));
  static const RegisterMap function0(
      RegisterMap(Type0HeaderMap(), both(R::SubsystemVendorFn0, R::SubsystemFn0, R::Config90Fn0)),
      {R::SubsystemIdWrite, R::Lock::Reg, R::ConfigD8, R::ConfigDC, R::ConfigE8, R::ConfigF0,
       R::ConfigF4});
  return function_ == 0 ? function0 : function1;
}

} // namespace sim
