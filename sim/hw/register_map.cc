#include "sim/hw/register_map.h"

#include "sim/hw/pci.h"

namespace sim {

RegisterMap::RegisterMap(const RegisterMap& base, std::vector<RegisterDecl> registers)
    : registers_(std::move(registers)) {
  const size_t own = registers_.size();
  for (const RegisterDecl& r : base.registers_) {
    bool covered = false;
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

namespace {

// A mask of up to 64 bits, handed to the space in dwords.
template <class Fn>
void InDwords(const RegisterDecl& r, uint64_t mask, Fn apply) {
  for (unsigned at = 0; at < r.size; at += 4) {
    const unsigned width = r.size - at < 4 ? r.size - at : 4;
    const auto part = static_cast<uint32_t>(mask >> (8 * at));
    if (part != 0) {
      apply(r.offset + at, width, part);
    }
  }
}

} // namespace

void RegisterMap::ApplyMasks(ConfigSpace& space) const {
  for (const RegisterDecl& r : registers_) {
    InDwords(r, r.writable,
             [&](unsigned at, unsigned width, uint32_t m) { space.SetWritable(at, width, m); });
    InDwords(r, r.w1c, [&](unsigned at, unsigned width, uint32_t m) {
      space.SetWriteOneToClear(at, width, m);
    });
  }
}

void RegisterMap::ApplyReset(ConfigSpace& space) const {
  for (const RegisterDecl& r : registers_) {
    if (r.reset) {
      for (unsigned at = 0; at < r.size; at += 4) {
        const unsigned width = r.size - at < 4 ? r.size - at : 4;
        space.Set(r.offset + at, width, static_cast<uint32_t>(*r.reset >> (8 * at)));
      }
    }
  }
}

namespace {

// Command register: I/O space, memory space, bus master, parity error response, SERR# enable,
// interrupt disable.
constexpr uint16_t kCommandWritable = 0x0547;
// Status (and a bridge's secondary status): master data parity error, signaled target abort,
// received target abort, received master abort, signaled system error, detected parity error.
constexpr uint16_t kStatusErrorBits = 0xF900;
// A bridge's I/O base and limit bytes carry address bits 15:12 in bits 7:4; the low nibble 0
// says 16-bit I/O addressing. Memory and prefetchable base/limit words carry address bits 31:20
// in bits 15:4; the low nibble 0 says 32-bit addressing.
constexpr uint16_t kIoBaseLimitWritable = 0xF0F0;
constexpr uint32_t kMemoryBaseLimitWritable = 0xFFF0FFF0;
// Bridge control: parity error response, SERR# enable, secondary bus reset. ISA and VGA modes
// are not implemented and read zero.
constexpr uint16_t kBridgeControlWritable = 0x0043;

RegisterMap CommonHeader(std::vector<RegisterDecl> rest) {
  return RegisterMap(
      RegisterMap({
          {PciHeader::kVendorId, 2, "VID"},
          {PciHeader::kDeviceId, 2, "DID"},
          {.offset = PciHeader::kCommand,
           .size = 2,
           .name = "CMD",
           .fields = {{"IO_EN", 0, 1}, {"MEM_EN", 1, 1}, {"BME", 2, 1}, {"INTX_DIS", 10, 1}},
           .writable = kCommandWritable},
          {.offset = PciHeader::kStatus, .size = 2, .name = "STS", .w1c = kStatusErrorBits},
          {0x08, 1, "RID"},
          {0x09, 3, "CC"},
          {.offset = 0x0C, .size = 1, .name = "CLS", .writable = 0xFF},
          {0x0D, 1, "MLT"},
          {PciHeader::kHeaderType, 1, "HTYPE"},
          {0x0F, 1, "BIST"},
      }),
      std::move(rest));
}

} // namespace

const RegisterMap& Type0HeaderMap() {
  static const RegisterMap map = CommonHeader({
      {PciHeader::kBar0, 4, "BAR0"},
      {0x14, 4, "BAR1"},
      {0x18, 4, "BAR2"},
      {0x1C, 4, "BAR3"},
      {0x20, 4, "BAR4"},
      {0x24, 4, "BAR5"},
      {0x28, 4, "CCP"},
      {PciHeader::kSubsystemIds, 2, "SVID"},
      {0x2E, 2, "SID"},
      {0x30, 4, "EXROM"},
      {PciHeader::kCapabilitiesPointer, 1, "CAPP"},
      {.offset = 0x3C, .size = 1, .name = "INTLN", .writable = 0xFF},
      {0x3D, 1, "INTPIN"},
      {0x3E, 1, "MINGNT"},
      {0x3F, 1, "MAXLAT"},
  });
  return map;
}

const RegisterMap& Type1HeaderMap() {
  static const RegisterMap map = CommonHeader({
      {PciHeader::kBar0, 4, "BAR0"},
      {0x14, 4, "BAR1"},
      {.offset = PciHeader::kBusNumbers, .size = 1, .name = "PBN", .writable = 0xFF},
      {.offset = PciHeader::kSecondaryBus,
       .size = 1,
       .name = "SCBN",
       .fields = {{"secondary bus", 0, 8}},
       .writable = 0xFF},
      {.offset = PciHeader::kSubordinateBus,
       .size = 1,
       .name = "SBBN",
       .fields = {{"subordinate bus", 0, 8}},
       .writable = 0xFF},
      {.offset = 0x1B, .size = 1, .name = "SLT", .writable = 0xFF},
      {.offset = PciHeader::kIoBaseLimit,
       .size = 1,
       .name = "IOBASE",
       .writable = kIoBaseLimitWritable & 0xFF},
      {.offset = PciHeader::kIoLimit,
       .size = 1,
       .name = "IOLIMIT",
       .writable = kIoBaseLimitWritable >> 8},
      {.offset = 0x1E, .size = 2, .name = "SSTS", .w1c = kStatusErrorBits},
      {.offset = PciHeader::kMemoryBaseLimit,
       .size = 2,
       .name = "MBASE",
       .writable = kMemoryBaseLimitWritable & 0xFFFF},
      {.offset = 0x22, .size = 2, .name = "MLIMIT", .writable = kMemoryBaseLimitWritable >> 16},
      {.offset = PciHeader::kPrefetchableMemoryBaseLimit,
       .size = 2,
       .name = "PMBASE",
       .writable = kMemoryBaseLimitWritable & 0xFFFF},
      {.offset = 0x26, .size = 2, .name = "PMLIMIT", .writable = kMemoryBaseLimitWritable >> 16},
      {0x28, 4, "PMBASEU"},
      {0x2C, 4, "PMLIMITU"},
      {0x30, 2, "IOBASEU"},
      {0x32, 2, "IOLIMITU"},
      {PciHeader::kCapabilitiesPointer, 1, "CAPP"},
      {0x38, 4, "EXROM"},
      {.offset = 0x3C, .size = 1, .name = "INTLN", .writable = 0xFF},
      {0x3D, 1, "INTPIN"},
      {.offset = 0x3E, .size = 2, .name = "BCTRL", .writable = kBridgeControlWritable},
  });
  return map;
}

std::vector<RegisterDecl> PowerManagementRegisters(unsigned capability) {
  return {
      {capability, 2, "PMCAP"},
      {capability + 2, 2, "PMC"},
      {capability + 4,
       2,
       "PMCSR",
       {{"PowerState", 0, 2, {"D0", "D1", "D2", "D3hot"}},
        {"NoSoftReset", 3, 1},
        {"PME_En", 8, 1},
        {"PME_Status", 15, 1}}},
      {capability + 6, 1, "PMCSR_BSE"},
      {capability + 7, 1, "PMDATA"},
  };
}

} // namespace sim
