/*
 * Models the chipset's root ports, LPC bridge and fixed I/O blocks, each a set of masked registers
 * with side effects run after a write. In a root port, ReceivePme records a requester or holds it
 * while another is being reported, and ConfigWrite brings the held one forward once software
 * clears the status. FixedIoBlock checks bounds, applies the write and passes its effect to
 * AfterWrite, where AcpiPmBlock can set cleared event bits again. In both cases the status returns
 * before the clearing write finishes, so software's next read sees it set.
 */
#include "sim/hw/pch.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/hw/access_width.h"

namespace sim {
namespace {

constexpr uint16_t kIntel = 0x8086;
constexpr uint8_t kExpressCapabilityId = 0x10;
// PCI Express capabilities register: version 2, device/port type 4 (root port), slot.
constexpr uint16_t kExpressCapabilities = 0x0142;

} // namespace

// ---------------------------------------------------------------------------------------------
// PchRootPort

PchRootPort::PchRootPort(std::string name, uint16_t device_id)
    : PciBridge(std::move(name), kIntel, device_id), pm_(Config(), kPmCapability, /*next=*/0) {
  ConfigSpace& config = Config();
  const unsigned express = RootPortConfig::kExpressCapability;
  ListCapabilities(express);
  config.Set(express, 1, kExpressCapabilityId);
  // Links the Express capability to the power-management one, which was built with next 0 and so
  // ends the list.
  config.Set(express + 1, 1, kPmCapability);
  config.Set(express + 2, 2, kExpressCapabilities);
  Registers().ApplyMasks(config);
  Registers().ApplyReset(config);
  // The port's own PME raises the wake event without touching Root Status. The callback captures
  // this, so the port must stay at the same address.
  pm_.pme_signal = [this] { RaiseWakeEvent(); };
}

void PchRootPort::RaiseWakeEvent() {
  // Counted even when no wake_event handler is attached.
  ++wake_events;
  if (wake_event) {
    wake_event();
  }
}

namespace {
using Rsts = RootPortConfig::RootStatus;
} // namespace

void PchRootPort::SetRootPmeStatus(uint16_t requester) {
  // Only the pending bit is carried over. Keeping the old requester as well would OR two IDs
  // together.
  const uint64_t pending = Config().Value(Rsts::Reg) & Rsts::PmePending.Mask();
  Config().Set(Rsts::Reg.offset, 4,
               static_cast<uint32_t>(pending | Rsts::PmeStatus.Mask() | requester));
  RaiseWakeEvent();
}

void PchRootPort::ReceivePme(unsigned device, unsigned function) {
  // Bus in bits 15:8, device in 7:3, function in 2:0: bus 2, device 0x19, function 1 gives 0x02C9.
  const auto requester =
      static_cast<uint16_t>(SecondaryBus() << 8 | (device & 0x1F) << 3 | (function & 7));
  if (RootPmeStatus()) {
    // Held until software clears the one being reported.
    Config().Set(Rsts::Reg.offset, 4,
                 static_cast<uint32_t>(Config().Value(Rsts::Reg) | Rsts::PmePending.Mask()));
    // There is one holding place, so a further message replaces the requester already waiting. No
    // wake event is raised until the held message becomes the status.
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
  const WriteEffect effect = pm_.Write(offset, width, value);
  // Goes on only if this write really cleared PME status; other configuration writes end here.
  if ((effect.ClearedIn(Rsts::Reg) & Rsts::PmeStatus.Mask()) == 0) {
    return;
  }
  const uint64_t root_status = Config().Value(Rsts::Reg);
  if (Rsts::PmePending.Of(root_status) != 0) {
    // Pending must be cleared first, because SetRootPmeStatus preserves it; otherwise the same
    // held message would be reported again after every clear.
    Config().Set(Rsts::Reg.offset, 4,
                 static_cast<uint32_t>(root_status & ~Rsts::PmePending.Mask()));
    SetRootPmeStatus(pending_requester_);
  } else if (root_pme_reasserts != 0) {
    // A negative count is left alone and so never runs out. The requester field is read-only to
    // software, so the reasserted status names the same device.
    if (root_pme_reasserts > 0) {
      --root_pme_reasserts;
    }
    SetRootPmeStatus(static_cast<uint16_t>(Rsts::Requester.Of(root_status)));
  }
}

const RegisterMap& PchRootPort::Registers() const {
  // Built on first use and shared by all root ports, so it must hold nothing specific to one port.
  static const RegisterMap map = [] {
    const unsigned express = RootPortConfig::kExpressCapability;
    std::vector<RegisterDecl> registers = {
        Number({express, 2, "EXPCAP"}),  {express + 2, 2, "EXPCAPS"}, Rsts::Reg,
        RootPortConfig::WakeConfig::Reg, RootPortConfig::kConfigDC,
    };
    for (RegisterDecl& pm : PowerManagementRegisters(kPmCapability)) {
      registers.push_back(pm);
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
  SetClassCode(0x0601);                        // bridge device, PCI-to-ISA (LPC) bridge
  config.Set(PciHeader::kHeaderType, 1, 0x80); // multi-function device
  Registers().ApplyMasks(config);
  Registers().ApplyReset(config);
  // Set ignores the write masks, which is how a register that software can only read gets its
  // value.
  config.Set(kRcba, 4, rcba);
}

// ---------------------------------------------------------------------------------------------
// FixedIoBlock

FixedIoBlock::FixedIoBlock(uint16_t base, unsigned size) : base_(base), size_(size) {
  // The block's bytes live in a single ConfigSpace, so it cannot be larger than one.
  if (size > ConfigSpace::kSize) {
    throw std::invalid_argument(fmt::format("I/O block of 0x{:X} bytes", size));
  }
}

bool FixedIoBlock::Inside(uint16_t port, unsigned width) const {
  // The lower bound must be tested first: one port below the base with width 1, the unsigned sum
  // wraps to 0 and would pass the size test. With base 0x800 and size 0x80, port 0x87E fits width
  // 2 but not width 4.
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
  // AfterWrite runs once the registers hold the new value, and not at all for an access refused
  // above.
  AfterWrite(regs_.Write(port - base_, width, value));
}

const RegisterMap& PchLpcBridge::Registers() const {
  static const RegisterMap map(Type0HeaderMap(),
                               {kPmConfigA0, kPmConfigA4, Number({kRcba, 4, "RCBA"})});
  return map;
}

// ---------------------------------------------------------------------------------------------
// GpioBlock

GpioBlock::GpioBlock(uint16_t base) : FixedIoBlock(base, kSize) {
  // Makes all 32 dwords plain storage, including those Map() does not describe.
  for (unsigned offset = 0; offset < kSize; offset += 4) {
    Registers().Declare({offset, 4, nullptr, kStorage32});
  }
}

// Each register under the one name the trace gives it, by its offset in the block.
std::vector<RegisterSlot> GpioBlock::RegisterSlots() const {
  std::vector<RegisterSlot> slots;
  // Same order and count as ReadRegisters, which fills 32 values, so the two must change together.
  for (unsigned reg = 0; reg < kSize; reg += 4) {
    slots.push_back(
        {fmt::format("0x{:02X}", reg), 32, fmt::format("GPIO 0x{:02X}", reg), Map().At(reg)});
  }
  return slots;
}

const RegisterMap& GpioBlock::Map() {
  static const RegisterMap map({GpioRegs::Reg34, GpioRegs::Reg38, GpioRegs::Reg64});
  return map;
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
  // Rounds down to the dword, so each byte of a register shares its name: port 0x836 on base 0x800
  // gives offset 0x36, then 0x34.
  const unsigned reg = (port - Base()) & ~3u;
  return names_.Get(reg, [reg] { return fmt::format("GPIO 0x{:02X}", reg); });
}

// ---------------------------------------------------------------------------------------------
// AcpiPmBlock

AcpiPmBlock::AcpiPmBlock(uint16_t base) : FixedIoBlock(base, kSize) {
  Map().ApplyMasks(Registers());
}

void AcpiPmBlock::AssertGpe0(uint32_t bits) {
  // Set overwrites the dword and bypasses write-one-to-clear, so the bits already set are ORed
  // back in.
  Set(AcpiPmRegs::Gpe0Status::Reg.offset, Gpe0Status() | bits);
}

void AcpiPmBlock::SetGpe0Reasserts(uint32_t bits, int times) {
  for (unsigned bit = 0; bit < 32; ++bit) {
    // Bits outside the mask keep the counts they had; a selected bit's old count is replaced, not
    // added to.
    if ((bits & (1u << bit)) != 0) {
      gpe0_reasserts_[bit] = times;
    }
  }
}

void AcpiPmBlock::AfterWrite(const WriteEffect& effect) {
  // The knobs reach bits 31:0.
  const auto cleared = static_cast<uint32_t>(effect.ClearedIn(AcpiPmRegs::Gpe0Status::Reg));
  for (unsigned bit = 0; bit < 32; ++bit) {
    int& reasserts = gpe0_reasserts_[bit];
    // With a count of 2, the first two clears see the bit return and the third leaves it clear.
    // AssertGpe0 stores directly rather than through PortWrite, so this does not call itself
    // again.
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
  // Offsets that Map() does not cover get a name made from the offset and cached under it.
  return names_.Get(offset, [offset] { return fmt::format("PM 0x{:02X}", offset); });
}

std::vector<RegisterSlot> AcpiPmBlock::RegisterSlots() const {
  // Both registers are 8 bytes wide, but the slots show the low 32 bits, which is what Gpe0Status
  // and Gpe0Enable read. ReadRegisters must keep this order.
  return {{"GPE0_STS", 32, "GPE0_STS", Map().At(AcpiPmRegs::Gpe0Status::Reg.offset)},
          {"GPE0_EN", 32, "GPE0_EN", Map().At(AcpiPmRegs::Gpe0Enable::Reg.offset)}};
}

void AcpiPmBlock::ReadRegisters(uint32_t* values) const {
  values[0] = Gpe0Status();
  values[1] = Gpe0Enable();
}

const RegisterMap& AcpiPmBlock::Map() {
  static const RegisterMap map({AcpiPmRegs::Pm1Status, AcpiPmRegs::Pm1Enable,
                                AcpiPmRegs::Pm1Control, AcpiPmRegs::Gpe0Status::Reg,
                                AcpiPmRegs::Gpe0Enable::Reg});
  return map;
}

} // namespace sim
