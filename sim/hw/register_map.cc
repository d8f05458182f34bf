/*
 * Turns register declarations into working register storage. A ConfigSpace holds the value bytes
 * and, beside them, per-byte masks that say which bits are writable, cleared by a one,
 * self-clearing or gated; bits in no mask are read-only. A RegisterMap is a list of declarations
 * that ApplyMasks and ApplyReset push into a space, after which Write applies the masks and
 * reports side effects in a WriteEffect. Multi-byte values are little-endian throughout. The
 * standard PCI header maps are built at the end.
 */
#include "sim/hw/register_map.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/hw/pci.h"

namespace sim {

// ---------------------------------------------------------------------------------------------
// WriteEffect

uint64_t WriteEffect::In(const RegisterDecl& r, uint32_t bits) const {
  // Moves the bits byte by byte from the access's positions to the register's. For a four-byte
  // write at 0x50 with bits 0x80000000 and a two-byte register at 0x52, bytes 0 and 1 miss, and
  // byte 3 lands at shift 8, giving 0x8000.
  uint64_t in = 0;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned at = offset + i;
    if (r.offset <= at && at < r.offset + r.size) {
      in |= uint64_t{(bits >> (8 * i)) & 0xFF} << (8 * (at - r.offset));
    }
  }
  return in;
}

// ---------------------------------------------------------------------------------------------
// ConfigSpace

namespace {

[[noreturn, gnu::noinline, gnu::cold]] void ThrowOutside(unsigned offset, unsigned width) {
  throw std::out_of_range(fmt::format(
      "configuration access of {} bytes at 0x{:X} is outside the space", width, offset));
}

uint8_t ByteOf(uint32_t value, unsigned i) {
  return static_cast<uint8_t>(value >> (8 * i));
}

// A mask of up to 64 bits, handed to the space in dwords.
template <class Fn>
void InDwords(const RegisterDecl& r, uint64_t mask, Fn apply) {
  for (unsigned at = 0; at < r.size; at += 4) {
    const unsigned width = r.size - at < 4 ? r.size - at : 4;
    const auto part = static_cast<uint32_t>(mask >> (8 * at));
    // Skipping an empty part also keeps a three-byte register without fields, such as CC in the
    // header, from reaching apply with width 3, which Check would refuse.
    if (part != 0) {
      apply(r.offset + at, width, part);
    }
  }
}

} // namespace

void ConfigSpace::Check(unsigned offset, unsigned width) {
  // The end is exclusive: two bytes at 0xFE fit (0x100), four bytes there do not.
  if ((width != 1 && width != 2 && width != 4) || offset + width > kSize) {
    ThrowOutside(offset, width);
  }
}

uint32_t ConfigSpace::Read(unsigned offset, unsigned width) const {
  Check(offset, width);
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= uint32_t{value_[offset + i]} << (8 * i);
  }
  return value;
}

uint64_t ConfigSpace::Value(const RegisterDecl& r) const {
  // Has its own check because a declared register may be any size from 1 to 8 bytes, while Check
  // accepts only 1, 2 and 4.
  if (r.size == 0 || r.size > 8 || r.offset + r.size > kSize) {
    ThrowOutside(r.offset, r.size);
  }
  uint64_t value = 0;
  for (unsigned i = 0; i < r.size; ++i) {
    value |= uint64_t{value_[r.offset + i]} << (8 * i);
  }
  return value;
}

bool ConfigSpace::GateOpen(const FieldGate& gate) const {
  // With a gate source set, the gate's offset refers to the other device's registers, not to this
  // space.
  const ConfigSpace& source = gate_source_ != nullptr ? *gate_source_ : *this;
  const RegisterDecl reg{gate.offset, gate.size, nullptr};
  return (source.Value(reg) & gate.mask) == gate.value;
}

WriteEffect ConfigSpace::Write(unsigned offset, unsigned width, uint32_t value) {
  Check(offset, width);
  WriteEffect effect{.offset = offset, .width = width};
  // Gates are judged before any byte of the write lands.
  std::array<uint8_t, 4> closed{};
  // A separate pass, because the write may cover the gate's own register: storing bytes as they
  // are judged would let a low byte open or close the gate for a higher one.
  for (unsigned i = 0; i < width; ++i) {
    const unsigned at = offset + i;
    if (gated_[at] != 0 && !GateOpen(gates_[gate_of_[at]])) {
      // Only the gated bits of the byte are held back; its other bits still take the write.
      closed[i] = gated_[at];
      effect.dropped = true;
    }
  }
  for (unsigned i = 0; i < width; ++i) {
    const unsigned at = offset + i;
    const uint8_t written = ByteOf(value, i);
    const auto writable = static_cast<uint8_t>(writable_[at] & ~closed[i]);
    const auto clears = static_cast<uint8_t>(written & w1c_[at] & ~closed[i]);
    const auto pulses = static_cast<uint8_t>(written & self_clearing_[at] & ~closed[i]);
    // Counts only bits that were set, so writing a one to a bit that is already clear reports
    // nothing.
    effect.cleared |= uint32_t{static_cast<uint8_t>(value_[at] & clears)} << (8 * i);
    effect.pulsed |= uint32_t{pulses} << (8 * i);
    // Clearing is applied last. With value 0x81, writable 0x01 and write-one-to-clear 0x80,
    // writing 0x81 leaves 0x01, while writing 0x01 leaves 0x81. Pulsed bits are not stored, only
    // reported.
    value_[at] = static_cast<uint8_t>(((value_[at] & ~writable) | (written & writable)) & ~clears);
  }
  return effect;
}

void ConfigSpace::Set(unsigned offset, unsigned width, uint32_t value) {
  Check(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    value_[offset + i] = ByteOf(value, i);
  }
}

// A bit has one kind: declaring one takes the bit from the others.
void ConfigSpace::SetKind(std::array<uint8_t, kSize>& kind, unsigned offset, unsigned width,
                          uint32_t mask) {
  Check(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    const uint8_t m = ByteOf(mask, i);
    for (std::array<uint8_t, kSize>* bits : {&writable_, &w1c_, &self_clearing_}) {
      (*bits)[offset + i] &= ~m;
    }
    // Assigned, not merged: a second call for the same byte and kind replaces the first. Declare
    // therefore passes all of a register's fields of one kind in a single mask.
    kind[offset + i] = m;
  }
}

void ConfigSpace::SetGate(unsigned offset, unsigned width, uint32_t mask, const FieldGate& gate) {
  Check(offset, width);
  Check(gate.offset, 1);
  if (gate.size == 0 || gate.size > 8 || gate.offset + gate.size > kSize) {
    throw std::invalid_argument(fmt::format("gate register at 0x{:X}", gate.offset));
  }
  size_t index = 0;
  // An equal gate reuses its index. Without that, two fields in one byte with the same gate would
  // get different indices and be refused below as conflicting.
  while (index < gates_.size() &&
         (gates_[index].offset != gate.offset || gates_[index].size != gate.size ||
          gates_[index].mask != gate.mask || gates_[index].value != gate.value)) {
    ++index;
  }
  if (index == gates_.size()) {
    // Index 255 is the last that fits gate_of_, so 256 gates are allowed.
    if (index > UINT8_MAX) {
      throw std::invalid_argument("more than 256 gates in one register space");
    }
    gates_.push_back(gate);
  }
  for (unsigned i = 0; i < width; ++i) {
    const uint8_t m = ByteOf(mask, i);
    if (m == 0) {
      continue;
    }
    const unsigned at = offset + i;
    // gated_ has to be tested too, since 0 in gate_of_ means either gate 0 or no gate yet.
    if (gated_[at] != 0 && gate_of_[at] != index) {
      throw std::invalid_argument(fmt::format("two gates on the byte at 0x{:X}", at));
    }
    // Merged, unlike the kind masks, because Declare calls this once for each gated field and
    // several may share a byte.
    gated_[at] |= m;
    gate_of_[at] = static_cast<uint8_t>(index);
  }
}

void ConfigSpace::Declare(const RegisterDecl& r) {
  InDwords(r, r.Writable(),
           [&](unsigned at, unsigned width, uint32_t m) { SetWritable(at, width, m); });
  InDwords(r, r.WriteOneToClear(),
           [&](unsigned at, unsigned width, uint32_t m) { SetWriteOneToClear(at, width, m); });
  InDwords(r, r.SelfClearing(),
           [&](unsigned at, unsigned width, uint32_t m) { SetSelfClearing(at, width, m); });
  for (const FieldDecl& f : r.fields) {
    if (f.gate) {
      InDwords(r, f.Mask(),
               [&](unsigned at, unsigned width, uint32_t m) { SetGate(at, width, m, *f.gate); });
    }
  }
}

void ConfigSpace::Reset(const RegisterDecl& r) {
  if (r.reset) {
    // Set takes at most four bytes, so an eight-byte register is written as two dwords. Set
    // ignores the masks, so read-only bits get their power-on value as well.
    for (unsigned at = 0; at < r.size; at += 4) {
      const unsigned width = r.size - at < 4 ? r.size - at : 4;
      Set(r.offset + at, width, static_cast<uint32_t>(*r.reset >> (8 * at)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RegisterMap

RegisterMap::RegisterMap(const RegisterMap& base, std::vector<RegisterDecl> registers)
    : registers_(std::move(registers)) {
  // Taken before the loop appends base registers, so that those are compared only with this map's
  // own registers and not with each other.
  const size_t own = registers_.size();
  for (const RegisterDecl& r : base.registers_) {
    bool covered = false;
    // One shared byte drops the whole base register. A one-byte register at 0x10 would displace a
    // four-byte BAR0 there and leave 0x11 to 0x13 undeclared.
    for (unsigned i = 0; i < r.size && !covered; ++i) {
      for (size_t k = 0; k < own; ++k) {
        const RegisterDecl& mine = registers_[k];
        covered =
            covered || (mine.offset <= r.offset + i && r.offset + i < mine.offset + mine.size);
      }
    }
    if (!covered) {
      registers_.push_back(r);
    }
  }
}

const RegisterDecl* RegisterMap::At(unsigned offset) const {
  // The first match wins; in an extended map the map's own registers come before those taken from
  // the base.
  for (const RegisterDecl& r : registers_) {
    if (r.offset <= offset && offset < r.offset + r.size) {
      return &r;
    }
  }
  return nullptr;
}

std::string RegisterMap::NameAt(unsigned offset) const {
  const RegisterDecl* r = At(offset);
  return r != nullptr ? r->name : std::string();
}

const RegisterDecl* RegisterMap::Named(const std::string& name) const {
  for (const RegisterDecl& r : registers_) {
    if (name == r.name) {
      return &r;
    }
  }
  return nullptr;
}

void RegisterMap::ApplyMasks(ConfigSpace& space) const {
  // A register without fields adds no masks, so its bytes stay read-only unless something else
  // declares them.
  for (const RegisterDecl& r : registers_) {
    space.Declare(r);
  }
}

void RegisterMap::ApplyReset(ConfigSpace& space) const {
  for (const RegisterDecl& r : registers_) {
    space.Reset(r);
  }
}

// ---------------------------------------------------------------------------------------------
// The configuration header

namespace {

using enum FieldKind;

// A RegisterDecl holds a span over its fields, not a copy, so these arrays must outlive the maps;
// at namespace scope they do. Base and limit registers share one list because their address bits
// sit in the same place.
constexpr FieldDecl kIoBaseLimitFields[] = {PciBridgeWindow::IoAddress};
constexpr FieldDecl kMemoryBaseLimitFields[] = {PciBridgeWindow::MemoryAddress};
constexpr FieldDecl kSecondaryBusFields[] = {{"secondary bus", 0, 8, kReadWrite}};
constexpr FieldDecl kSubordinateBusFields[] = {{"subordinate bus", 0, 8, kReadWrite}};
// Bridge control: parity error response, SERR# enable, secondary bus reset. ISA and VGA modes
// are not implemented and read zero.
constexpr FieldDecl kBridgeControlFields[] = {
    {"PERR_EN", 0, 1, kReadWrite}, {"SERR_EN", 1, 1, kReadWrite}, {"SBR", 6, 1, kReadWrite}};

// Identifiers, addresses, bus numbers, pointers and timer counts are numbers; the command,
// status and bridge-control registers and BIST are flags.
RegisterMap CommonHeader(std::vector<RegisterDecl> rest) {
  // The type-specific registers go in as the extension, so they would win over a common one at the
  // same bytes.
  return RegisterMap(RegisterMap({
                         Number({PciHeader::kVendorId, 2, "VID"}),
                         Number({PciHeader::kDeviceId, 2, "DID"}),
                         PciCommand::Reg,
                         PciStatus::Reg,
                         Number({0x08, 1, "RID"}),
                         Number({0x09, 3, "CC"}),
                         Number({0x0C, 1, "CLS", kStorage8}),
                         Number({0x0D, 1, "MLT"}),
                         Number({PciHeader::kHeaderType, 1, "HTYPE"}),
                         {0x0F, 1, "BIST"},
                     }),
                     std::move(rest));
}

} // namespace

const RegisterMap& Type0HeaderMap() {
  // Built on the first call and shared by every caller. The BARs have no fields here, so
  // ApplyMasks alone leaves them read-only; their writable bits depend on the size each device
  // decodes and have to be declared separately.
  static const RegisterMap map = CommonHeader({
      Number({PciHeader::kBar0, 4, "BAR0"}),
      Number({0x14, 4, "BAR1"}),
      Number({0x18, 4, "BAR2"}),
      Number({0x1C, 4, "BAR3"}),
      Number({0x20, 4, "BAR4"}),
      Number({0x24, 4, "BAR5"}),
      Number({0x28, 4, "CCP"}),
      Number({PciHeader::kSubsystemIds, 2, "SVID"}),
      Number({0x2E, 2, "SID"}),
      Number({0x30, 4, "EXROM"}),
      Number({PciHeader::kCapabilitiesPointer, 1, "CAPP"}),
      Number({0x3C, 1, "INTLN", kStorage8}),
      Number({0x3D, 1, "INTPIN"}),
      Number({0x3E, 1, "MINGNT"}),
      Number({0x3F, 1, "MAXLAT"}),
  });
  return map;
}

const RegisterMap& Type1HeaderMap() {
  // A bridge has two BARs, with bus numbers and forwarding windows in place of the rest. The upper
  // address halves (PMBASEU, PMLIMITU, IOBASEU, IOLIMITU) have no fields, so under these
  // declarations software writes do not change them.
  static const RegisterMap map = CommonHeader({
      Number({PciHeader::kBar0, 4, "BAR0"}),
      Number({0x14, 4, "BAR1"}),
      Number({PciHeader::kBusNumbers, 1, "PBN", kStorage8}),
      Number({PciHeader::kSecondaryBus, 1, "SCBN", kSecondaryBusFields}),
      Number({PciHeader::kSubordinateBus, 1, "SBBN", kSubordinateBusFields}),
      Number({0x1B, 1, "SLT", kStorage8}),
      Number({PciHeader::kIoBaseLimit, 1, "IOBASE", kIoBaseLimitFields}),
      Number({PciHeader::kIoLimit, 1, "IOLIMIT", kIoBaseLimitFields}),
      {0x1E, 2, "SSTS", PciStatus::kSecondaryFields},
      Number({PciHeader::kMemoryBaseLimit, 2, "MBASE", kMemoryBaseLimitFields}),
      Number({0x22, 2, "MLIMIT", kMemoryBaseLimitFields}),
      Number({PciHeader::kPrefetchableMemoryBaseLimit, 2, "PMBASE", kMemoryBaseLimitFields}),
      Number({0x26, 2, "PMLIMIT", kMemoryBaseLimitFields}),
      Number({0x28, 4, "PMBASEU"}),
      Number({0x2C, 4, "PMLIMITU"}),
      Number({0x30, 2, "IOBASEU"}),
      Number({0x32, 2, "IOLIMITU"}),
      Number({PciHeader::kCapabilitiesPointer, 1, "CAPP"}),
      Number({0x38, 4, "EXROM"}),
      Number({0x3C, 1, "INTLN", kStorage8}),
      Number({0x3D, 1, "INTPIN"}),
      {0x3E, 2, "BCTRL", kBridgeControlFields},
  });
  return map;
}

} // namespace sim
