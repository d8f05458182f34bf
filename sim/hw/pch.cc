#include "sim/hw/pch.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/hw/access_width.h"

namespace sim {
namespace {

constexpr uint16_t kIntel = 0x8086;
constexpr uint16_t kStatusCapabilitiesList = 0x0010;
constexpr uint8_t kExpressCapabilityId = 0x10;
// PCI Express capabilities register: version 2, device/port type 4 (root port), slot.
constexpr uint16_t kExpressCapabilities = 0x0142;

} // namespace

// ---------------------------------------------------------------------------------------------
// PchRootPort

PchRootPort::PchRootPort(std::string name, uint16_t device_id)
    : PciBridge(std::move(name), kIntel, device_id), pm_(Config(), kPmCapability, /*next=*/0) {
  ConfigSpace& config = Config();
  config.Set(PciHeader::kStatus, 2, kStatusCapabilitiesList);
  config.Set(PciHeader::kCapabilitiesPointer, 1, kExpressCapability);
  config.Set(kExpressCapability, 1, kExpressCapabilityId);
  config.Set(kExpressCapability + 1, 1, kPmCapability);
  config.Set(kExpressCapability + 2, 2, kExpressCapabilities);
  Registers().ApplyMasks(config);
  Registers().ApplyReset(config);
  pm_.pme_signal = [this] { RaiseWakeEvent(); };
}

void PchRootPort::RaiseWakeEvent() {
  ++wake_events;
  if (wake_event) {
    wake_event();
  }
}

void PchRootPort::SetRootPmeStatus(uint16_t requester) {
  const uint32_t status = Config().Get(kRootStatus, 4) & kRootPmePending;
  Config().Set(kRootStatus, 4, status | kRootPmeStatus | requester);
  RaiseWakeEvent();
}

void PchRootPort::ReceivePme(unsigned device, unsigned function) {
  const auto requester =
      static_cast<uint16_t>(SecondaryBus() << 8 | (device & 0x1F) << 3 | (function & 7));
  const uint32_t root_status = Config().Get(kRootStatus, 4);
  if ((root_status & kRootPmeStatus) != 0) {
    // Held until software clears the one being reported.
    Config().Set(kRootStatus, 4, root_status | kRootPmePending);
    pending_requester_ = requester;
    return;
  }
  SetRootPmeStatus(requester);
}

void PchRootPort::ConfigWrite(unsigned offset, unsigned width, uint32_t value) {
  if (!present) {
    PciBridge::ConfigWrite(offset, width, value);
    return;
  }
  const bool had_root_pme = RootPmeStatus();
  pm_.Write(offset, width, value);
  if (!had_root_pme || RootPmeStatus() || !Covers(offset, width, kRootStatus, 4)) {
    return;
  }
  const uint32_t root_status = Config().Get(kRootStatus, 4);
  if ((root_status & kRootPmePending) != 0) {
    Config().Set(kRootStatus, 4, root_status & ~kRootPmePending);
    SetRootPmeStatus(pending_requester_);
  } else if (root_pme_reasserts != 0) {
    if (root_pme_reasserts > 0) {
      --root_pme_reasserts;
    }
    SetRootPmeStatus(static_cast<uint16_t>(root_status & 0xFFFF));
  }
}

const RegisterMap& PchRootPort::Registers() const {
  static const RegisterMap map = [] {
    std::vector<RegisterDecl> registers = {
        {kExpressCapability, 2, "EXPCAP"},
        {kExpressCapability + 2, 2, "EXPCAPS"},
        {.offset = kRootStatus,
         .size = 4,
         .name = "RSTS",
         .fields = {{"PME_Status", 16, 1}, {"PME_Pending", 17, 1}},
         .w1c = kRootPmeStatus},
        {.offset = kWakeConfig,
         .size = 4,
         .name = "CFG_D8",
         .fields = {{"WAKE_EN", 0, 1}},
         .reset = kWakeConfigReset,
         .writable = 0xFFFFFFFF},
        {.offset = kConfigDC, .size = 4, .name = "CFG_DC", .writable = 0xFFFFFFFF},
    };
    for (RegisterDecl& pm : PowerManagementRegisters(kPmCapability)) {
      registers.push_back(std::move(pm));
    }
    return RegisterMap(Type1HeaderMap(), std::move(registers));
  }();
  return map;
}

// ---------------------------------------------------------------------------------------------
// PchLpcBridge

PchLpcBridge::PchLpcBridge(std::string name, uint16_t device_id, uint32_t rcba)
    : PciFunction(std::move(name), kIntel, device_id) {
  ConfigSpace& config = Config();
  config.Set(PciHeader::kClass, 2, 0x0601);    // bridge device, PCI-to-ISA (LPC) bridge
  config.Set(PciHeader::kHeaderType, 1, 0x80); // multi-function device
  Registers().ApplyMasks(config);
  Registers().ApplyReset(config);
  config.Set(kRcba, 4, rcba);
}

// ---------------------------------------------------------------------------------------------
// FixedIoBlock

FixedIoBlock::FixedIoBlock(uint16_t base, unsigned size) : base_(base), size_(size) {
  if (size > ConfigSpace::kSize) {
    throw std::invalid_argument(fmt::format("I/O block of 0x{:X} bytes", size));
  }
}

bool FixedIoBlock::Inside(uint16_t port, unsigned width) const {
  return port >= base_ && port - base_ + width <= size_;
}

uint32_t FixedIoBlock::PortRead(uint16_t port, unsigned width) {
  if (!Inside(port, width)) {
    return AllOnes(width);
  }
  return regs_.Read(port - base_, width);
}

void FixedIoBlock::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (!Inside(port, width)) {
    return;
  }
  const ConfigSpace before = regs_;
  regs_.Write(port - base_, width, value);
  AfterWrite(port - base_, width, before);
}

const RegisterMap& PchLpcBridge::Registers() const {
  static const RegisterMap map(Type0HeaderMap(), {
                                                     {.offset = kPmConfigA0,
                                                      .size = 4,
                                                      .name = "PMCFG_A0",
                                                      .reset = kPmConfigA0Reset,
                                                      .writable = 0xFFFFFFFF},
                                                     {.offset = kPmConfigA4,
                                                      .size = 4,
                                                      .name = "PMCFG_A4",
                                                      .reset = kPmConfigA4Reset,
                                                      .writable = 0xFFFFFFFF},
                                                     {kRcba, 4, "RCBA"},
                                                 });
  return map;
}

// ---------------------------------------------------------------------------------------------
// GpioBlock

GpioBlock::GpioBlock(uint16_t base) : FixedIoBlock(base, kSize) {
  for (unsigned offset = 0; offset < kSize; offset += 4) {
    Registers().SetWritable(offset, 4, 0xFFFFFFFF);
  }
}

std::vector<RegisterSlot> GpioBlock::RegisterSlots() const {
  std::vector<RegisterSlot> slots;
  for (unsigned reg = 0; reg < kSize; reg += 4) {
    slots.push_back({fmt::format("0x{:X}", Base() + reg), 32, fmt::format("GPIO 0x{:02X}", reg)});
  }
  return slots;
}

void GpioBlock::ReadRegisters(uint32_t* values) const {
  for (unsigned reg = 0; reg < kSize; reg += 4) {
    *values++ = Get(reg);
  }
}

std::string_view GpioBlock::PortName(uint16_t port) const {
  if (!Inside(port, 1)) {
    return {};
  }
  const unsigned reg = (port - Base()) & ~3u;
  return names_.Get(reg, [reg] { return fmt::format("GPIO 0x{:02X}", reg); });
}

// ---------------------------------------------------------------------------------------------
// AcpiPmBlock

AcpiPmBlock::AcpiPmBlock(uint16_t base) : FixedIoBlock(base, kSize) {
  Map().ApplyMasks(Registers());
}

void AcpiPmBlock::AssertGpe0(uint32_t bits) {
  Set(kGpe0Status, Gpe0Status() | bits);
}

void AcpiPmBlock::SetGpe0Reasserts(uint32_t bits, int times) {
  for (unsigned bit = 0; bit < 32; ++bit) {
    if ((bits & (1u << bit)) != 0) {
      gpe0_reasserts_[bit] = times;
    }
  }
}

void AcpiPmBlock::AfterWrite(unsigned offset, unsigned width, const ConfigSpace& before) {
  if (!Covers(offset, width, kGpe0Status, 4)) {
    return;
  }
  const uint32_t cleared = before.Get(kGpe0Status, 4) & ~Gpe0Status();
  for (unsigned bit = 0; bit < 32; ++bit) {
    int& reasserts = gpe0_reasserts_[bit];
    if ((cleared & (1u << bit)) != 0 && reasserts != 0) {
      if (reasserts > 0) {
        --reasserts;
      }
      AssertGpe0(1u << bit);
    }
  }
}

std::string_view AcpiPmBlock::PortName(uint16_t port) const {
  if (!Inside(port, 1)) {
    return {};
  }
  const unsigned offset = port - Base();
  if (const RegisterDecl* r = Map().At(offset)) {
    return r->name;
  }
  return names_.Get(offset, [offset] { return fmt::format("PM 0x{:02X}", offset); });
}

std::vector<RegisterSlot> AcpiPmBlock::RegisterSlots() const {
  return {{"GPE0_STS", 32, "GPE0_STS", Map().At(kGpe0Status)},
          {"GPE0_EN", 32, "GPE0_EN", Map().At(kGpe0Enable)}};
}

void AcpiPmBlock::ReadRegisters(uint32_t* values) const {
  values[0] = Gpe0Status();
  values[1] = Gpe0Enable();
}

const RegisterMap& AcpiPmBlock::Map() {
  static const RegisterMap map({
      {.offset = kPm1Status, .size = 2, .name = "PM1_STS", .w1c = 0xFFFF},
      {.offset = kPm1Enable, .size = 2, .name = "PM1_EN", .writable = 0xFFFF},
      {.offset = kPm1Control, .size = 4, .name = "PM1_CNT", .writable = 0xFFFFFFFF},
      {.offset = kGpe0Status,
       .size = 8,
       .name = "GPE0_STS",
       .fields = {{"PCI_EXP_STS", 9, 1}},
       .w1c = ~uint64_t{0}},
      {.offset = kGpe0Enable,
       .size = 8,
       .name = "GPE0_EN",
       .fields = {{"PCI_EXP_EN", 9, 1}},
       .writable = ~uint64_t{0}},
  });
  return map;
}

} // namespace sim
