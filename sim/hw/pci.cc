/*
 * Routes PCI configuration cycles to function objects and traces the ones that come in through the
 * ports. A write to the address port only latches a dword; a later data-port access decodes it,
 * walks the bridges' current bus numbers to find a function and calls its virtual ConfigRead or
 * ConfigWrite. No route is cached, so renumbering a bridge or hiding a function takes effect on
 * the next cycle. Board calls share the routing but skip the latch and the trace. Attached
 * functions are held as plain pointers and must outlive their use here.
 */
#include "sim/hw/pci.h"

#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/hw/access_width.h"

namespace sim {
namespace {

// For set-up calls, where a bad location is a caller's mistake and throws; Route and AnsweringAt
// return null for one instead. The limits keep device * 8 + function within 0..255, the size of
// the slot arrays.
void CheckLocation(unsigned device, unsigned function) {
  if (device > 31 || function > 7) {
    throw std::out_of_range(fmt::format("no PCI location device {} function {}", device, function));
  }
}

// Configuration mechanism #1.
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
constexpr uint32_t kConfigEnable = 1u << 31;

// Secondary 2 with subordinate 4 claims buses 2 to 4. A secondary of 0 claims nothing, and neither
// does a subordinate below the secondary, since the range is then empty.
bool ClaimsBus(const PciBridge& bridge, unsigned bus) {
  const unsigned secondary = bridge.SecondaryBus();
  return bridge.ForwardsDownstream() && secondary != 0 && secondary <= bus &&
         bus <= bridge.SubordinateBus();
}

// The function a cycle for bus reaches behind bridge, which claims that bus.
PciFunction* RouteBehind(const PciBridge& bridge, unsigned bus, unsigned device,
                         unsigned function) {
  if (bus == bridge.SecondaryBus()) {
    if (bridge.pcie_link && device != 0) {
      return nullptr;
    }
    PciFunction* fn = bridge.ChildAt(device, function);
    return fn != nullptr && fn->present ? fn : nullptr;
  }
  // A type-1 cycle onward: the bridge on the secondary bus that claims the bus takes it.
  for (const auto& [location, child] : bridge.Children()) {
    // The one-component rule holds for onward cycles too: a bridge at another device number behind
    // a link cannot be reached, so it must not claim the bus.
    if (bridge.pcie_link && location.first != 0) {
      continue;
    }
    const PciBridge* child_bridge = child != nullptr ? child->AsBridge() : nullptr;
    if (child_bridge != nullptr && child_bridge->present && ClaimsBus(*child_bridge, bus)) {
      // The first claiming bridge in (device, function) order decides. If its branch finds nothing
      // the result is null, and a sibling with an overlapping range is not tried.
      return RouteBehind(*child_bridge, bus, device, function);
    }
  }
  return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// PciFunction

PciFunction::PciFunction(std::string name, uint16_t vendor_id, uint16_t device_id)
    : name_(std::move(name)) {
  config_.Set(PciHeader::kVendorId, 2, vendor_id);
  config_.Set(PciHeader::kDeviceId, 2, device_id);
  // Named directly because a virtual call to Registers() would still resolve to this base during
  // construction, even for a bridge. PciBridge's constructor therefore applies the type-1 map
  // itself.
  Type0HeaderMap().ApplyMasks(config_);
}

uint32_t PciFunction::ConfigRead(unsigned offset, unsigned width) {
  if (!present) {
    // The access is checked even though no register is touched, so absence does not hide a bad
    // offset or width.
    ConfigSpace::Check(offset, width);
    return AllOnes(width);
  }
  return config_.Read(offset, width);
}

void PciFunction::ConfigWrite(unsigned offset, unsigned width, uint32_t value) {
  if (!present) {
    ConfigSpace::Check(offset, width);
    return;
  }
  config_.Write(offset, width, value);
}

std::string PciFunction::RegisterNames(unsigned offset, unsigned width) const {
  std::string names;
  std::string last;
  for (unsigned i = 0; i < width; ++i) {
    std::string name = RegisterName(offset + i);
    // A register's bytes collapse into one name: a dword at 0x00 yields VID, VID, DID, DID and
    // gives "VID/DID". Bytes without a name are skipped and leave last alone, so a gap inside a
    // register does not repeat its name.
    if (name.empty() || name == last) {
      continue;
    }
    if (!names.empty()) {
      names += '/';
    }
    names += name;
    last = std::move(name);
  }
  return names;
}

std::string_view PciFunction::AccessName(unsigned offset, unsigned width) const {
  // The key is unique while width stays below 8: offset 4 with width 2 gives 34, and no other
  // offset and width pair gives that.
  return access_names_.Get(offset * 8 + width, [this, offset, width] {
    const std::string registers = RegisterNames(offset, width);
    return registers.empty() ? Name() : Name() + " " + registers;
  });
}

void PciFunction::ListCapabilities(uint8_t first) {
  // Sets the whole status word to 0x0010 rather than adding one bit, so calling this after
  // power-on would also drop any error bits recorded there.
  config_.Set(PciHeader::kStatus, 2, static_cast<uint32_t>(PciStatus::CapabilitiesList.Place(1)));
  config_.Set(PciHeader::kCapabilitiesPointer, 1, first);
}

void PciFunction::DefineIoBar(unsigned offset, uint32_t size) {
  // A power of two shares no bits with itself minus one. Zero would pass that test, but the lower
  // bound rejects it.
  if (size < 4 || size > 0x10000 || (size & (size - 1)) != 0) {
    throw std::invalid_argument(fmt::format("I/O BAR size 0x{:X}", size));
  }
  config_.Set(offset, 4, PciHeader::kBarIoSpace);
  // For size 0x20 the mask is 0xFFE0, so writing all ones reads back 0xFFE1 with the I/O indicator
  // still set. At size 0x10000 no address bit is left writable.
  config_.SetWritable(offset, 4, ~(size - 1) & 0xFFFC);
}

void PciFunction::DefineMemoryBar(unsigned offset, uint32_t size) {
  // Sixteen bytes is the minimum because bits 3:0 hold the BAR's attributes and cannot be address
  // bits.
  if (size < 16 || (size & (size - 1)) != 0) {
    throw std::invalid_argument(fmt::format("memory BAR size 0x{:X}", size));
  }
  // Bits 3:0 zero: memory space, 32-bit, not prefetchable.
  config_.Set(offset, 4, 0x0);
  config_.SetWritable(offset, 4, ~(size - 1));
}

// ---------------------------------------------------------------------------------------------
// PciBridge

PciBridge::PciBridge(std::string name, uint16_t vendor_id, uint16_t device_id)
    : PciFunction(std::move(name), vendor_id, device_id) {
  ConfigSpace& config = Config();
  SetClassCode(0x0604);                        // bridge device, PCI-to-PCI bridge
  config.Set(PciHeader::kHeaderType, 1, 0x01); // type-1 header
  Type1HeaderMap().ApplyMasks(config);
}

void PciBridge::AttachBehind(unsigned device, unsigned function, PciFunction* child) {
  CheckLocation(device, function);
  // Attaching at an occupied location replaces the earlier pointer; the bridge does not own either
  // function.
  children_[{device, function}] = child;
}

// A plain lookup that ignores the child's present flag; RouteBehind tests that itself.
PciFunction* PciBridge::ChildAt(unsigned device, unsigned function) const {
  const auto it = children_.find({device, function});
  return it == children_.end() ? nullptr : it->second;
}

uint8_t PciBridge::SecondaryBus() const {
  return static_cast<uint8_t>(Config().Get(PciHeader::kSecondaryBus, 1));
}

uint8_t PciBridge::SubordinateBus() const {
  return static_cast<uint8_t>(Config().Get(PciHeader::kSubordinateBus, 1));
}

bool PciBridge::ForwardsIo(uint16_t port) const {
  if (!ForwardsDownstream() || Config().FieldOf(PciCommand::Reg, PciCommand::IoSpace) == 0) {
    return false;
  }
  using W = PciBridgeWindow;
  // A base byte of 0x20 and a limit byte of 0x30 give 0x2000 to 0x3FFF, as the limit's low 12 bits
  // are filled with ones. A base above the limit closes the window; both at zero leave 0x0000 to
  // 0x0FFF open.
  const uint64_t base = W::IoAddress.Of(Config().Get(PciHeader::kIoBaseLimit, 1)) << W::kIoShift;
  const uint64_t limit = (W::IoAddress.Of(Config().Get(PciHeader::kIoLimit, 1)) << W::kIoShift) |
                         ((1u << W::kIoShift) - 1);
  return base <= port && port <= limit;
}

bool PciBridge::ForwardsMemory(uint64_t address) const {
  if (!ForwardsDownstream() || Config().FieldOf(PciCommand::Reg, PciCommand::MemorySpace) == 0) {
    return false;
  }
  // The memory window and the prefetchable window both forward.
  for (const unsigned window :
       {PciHeader::kMemoryBaseLimit, PciHeader::kPrefetchableMemoryBaseLimit}) {
    using W = PciBridgeWindow;
    const uint64_t base = W::MemoryAddress.Of(Config().Get(window, 2)) << W::kMemoryShift;
    // The limit word follows its base word. Base 0xE000 and limit 0xE010 cover 0xE0000000 to
    // 0xE01FFFFF. Twelve bits shifted by 20 end at 0xFFFFFFFF, so an address above 4 GiB matches
    // neither window.
    const uint64_t limit = (W::MemoryAddress.Of(Config().Get(window + 2, 2)) << W::kMemoryShift) |
                           ((uint64_t{1} << W::kMemoryShift) - 1);
    if (base <= address && address <= limit) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// PciHostBridge

void PciHostBridge::Attach(unsigned device, unsigned function, PciFunction* fn) {
  CheckLocation(device, function);
  // Both indexes must change together: the map gives the ordered walk over attached functions, the
  // array the direct lookup by slot.
  bus0_[{device, function}] = fn;
  slots_[device * 8 + function] = fn;
}

void PciHostBridge::SetHidden(unsigned device, unsigned function, bool hidden) {
  CheckLocation(device, function);
  // The flag belongs to the slot, not the function, so it may be set before anything is attached
  // and stays when the function is replaced.
  hidden_[device * 8 + function] = hidden;
}

bool PciHostBridge::IsHidden(unsigned device, unsigned function) const {
  return device <= 31 && function <= 7 && hidden_[device * 8 + function];
}

PciFunction* PciHostBridge::AnsweringAt(unsigned device, unsigned function) const {
  if (device > 31 || function > 7) {
    return nullptr;
  }
  const unsigned slot = device * 8 + function;
  PciFunction* fn = slots_[slot];
  return fn != nullptr && fn->present && !hidden_[slot] ? fn : nullptr;
}

AccessDetail PciHostBridge::Unanswered(unsigned bus, unsigned device, unsigned function) const {
  // Meaningful only once Route has returned null, since an answering function also yields kAbsent.
  // Only bus 0 is examined, so a cycle for a bus behind a hidden bridge reports kAbsent too.
  const bool switched_off =
      bus == 0 && device <= 31 && function <= 7 && slots_[device * 8 + function] != nullptr &&
      slots_[device * 8 + function]->present && hidden_[device * 8 + function];
  return switched_off ? AccessDetail::kSwitchedOff : AccessDetail::kAbsent;
}

PciFunction* PciHostBridge::Route(unsigned bus, unsigned device, unsigned function) const {
  if (bus > 255 || device > 31 || function > 7) {
    return nullptr;
  }
  if (bus == 0) {
    return AnsweringAt(device, function);
  }
  // A type-1 cycle: the bus-0 bridge whose bus range holds the bus takes it.
  for (const auto& [location, attached] : bus0_) {
    // Going through AnsweringAt instead of using the mapped pointer is what cuts off everything
    // behind a hidden or absent bridge.
    const PciFunction* fn = AnsweringAt(location.first, location.second);
    const PciBridge* bridge = fn != nullptr ? fn->AsBridge() : nullptr;
    if (bridge != nullptr && ClaimsBus(*bridge, bus)) {
      return RouteBehind(*bridge, bus, device, function);
    }
  }
  return nullptr;
}

uint32_t PciHostBridge::ConfigRead(unsigned bus, unsigned device, unsigned function,
                                   unsigned offset, unsigned width) {
  ConfigSpace::Check(offset, width);
  PciFunction* fn = Route(bus, device, function);
  // A model's override may return more bits than were asked for; the mask trims them to the access
  // width.
  return fn == nullptr ? AllOnes(width) : fn->ConfigRead(offset, width) & AllOnes(width);
}

void PciHostBridge::ConfigWrite(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                unsigned width, uint32_t value) {
  ConfigSpace::Check(offset, width);
  if (PciFunction* fn = Route(bus, device, function)) {
    fn->ConfigWrite(offset, width, value & AllOnes(width));
  }
}

bool PciHostBridge::Decode(unsigned byte, unsigned width, Target& target) const {
  // A word at 0xCFE passes (2 + 2 = 4), while one at 0xCFF does not (3 + 2 = 5). Ports beyond
  // 0xCFF fail the same test.
  if ((address_ & kConfigEnable) == 0 || byte + width > 4) {
    return false;
  }
  // An address of 0x8000FA04 selects bus 0, device 31, function 2, register 0x04; an access at
  // 0xCFE then starts at offset 0x06.
  target.bus = (address_ >> 16) & 0xFF;
  target.device = (address_ >> 11) & 0x1F;
  target.function = (address_ >> 8) & 0x7;
  target.offset = (address_ & 0xFC) + byte;
  return true;
}

uint32_t PciHostBridge::PortRead(uint16_t port, unsigned width) {
  if (port == kConfigAddressPort) {
    return width == 4 ? address_ : AllOnes(width);
  }
  Target target{};
  // The port comparison must come first, because a port below 0xCFC would wrap in the unsigned
  // subtraction. Target is filled in only when Decode returns true.
  if (port < kConfigDataPort || !Decode(port - kConfigDataPort, width, target)) {
    return AllOnes(width);
  }
  PciFunction* fn = Route(target.bus, target.device, target.function);
  const uint32_t value =
      fn == nullptr ? AllOnes(width) : fn->ConfigRead(target.offset, width) & AllOnes(width);
  trace_.Record({.kind = TraceKind::kConfigRead,
                 .path = trace_.current_path,
                 .width = width,
                 .address = CfgAddress(target.bus, target.device, target.function, target.offset),
                 .value = value,
                 .name = fn != nullptr ? fn->AccessName(target.offset, width) : std::string_view(),
                 .access = fn == nullptr ? Unanswered(target.bus, target.device, target.function)
                                         : AccessDetail::kNone});
  return value;
}

void PciHostBridge::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port == kConfigAddressPort) {
    if (width == 4) {
      address_ = value;
    }
    return;
  }
  Target target{};
  if (port < kConfigDataPort || !Decode(port - kConfigDataPort, width, target)) {
    return;
  }
  value &= AllOnes(width);
  PciFunction* fn = Route(target.bus, target.device, target.function);
  // The event starts out as an unanswered write; the fields are completed below if a function
  // takes the cycle.
  TraceEvent event{.kind = TraceKind::kConfigWrite,
                   .path = trace_.current_path,
                   .width = width,
                   .address = CfgAddress(target.bus, target.device, target.function, target.offset),
                   .value = value,
                   .access = Unanswered(target.bus, target.device, target.function)};
  if (fn != nullptr) {
    const unsigned dword = target.offset & ~3u;
    // The snapshots cover the whole aligned dword, so a byte write at 0x05 shows 0x04 to 0x07.
    // They read the stored registers directly, without running a model's ConfigRead override, and
    // can differ from the written value where bits are read-only or cleared by a one.
    event.before = fn->Config().Get(dword, 4);
    fn->ConfigWrite(target.offset, width, value);
    event.after = fn->Config().Get(dword, 4);
    event.access = AccessDetail::kChange;
    event.name = fn->AccessName(target.offset, width);
  }
  trace_.Record(event);
}

// Each data byte has its own name, so a trace shows where in the dword an access began. Other
// ports, 0xCF9 to 0xCFB included, give an empty name.
std::string_view PciHostBridge::PortName(uint16_t port) const {
  switch (port) {
  case kConfigAddressPort:
    return "CONFIG_ADDRESS";
  case kConfigDataPort:
    return "CONFIG_DATA";
  case kConfigDataPort + 1:
    return "CONFIG_DATA+1";
  case kConfigDataPort + 2:
    return "CONFIG_DATA+2";
  case kConfigDataPort + 3:
    return "CONFIG_DATA+3";
  default:
    return {};
  }
}

} // namespace sim
