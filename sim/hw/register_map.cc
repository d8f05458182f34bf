#include "hw/register_map.h"

namespace sim {

RegisterMap::RegisterMap(const RegisterMap& base, std::vector<RegisterSpec> registers)
    : registers_(std::move(registers)) {
  const size_t own = registers_.size();
  for (const RegisterSpec& r : base.registers_) {
    bool covered = false;
    for (unsigned i = 0; i < r.size && !covered; ++i) {
      for (size_t k = 0; k < own; ++k) {
        const RegisterSpec& mine = registers_[k];
        covered =
            covered || (mine.offset <= r.offset + i && r.offset + i < mine.offset + mine.size);
      }
    }
    if (!covered) {
      registers_.push_back(r);
    }
  }
}

const RegisterSpec* RegisterMap::At(unsigned offset) const {
  for (const RegisterSpec& r : registers_) {
    if (r.offset <= offset && offset < r.offset + r.size) {
      return &r;
    }
  }
  return nullptr;
}

std::string RegisterMap::NameAt(unsigned offset) const {
  const RegisterSpec* r = At(offset);
  return r != nullptr ? r->name : std::string();
}

const RegisterSpec* RegisterMap::Named(const std::string& name) const {
  for (const RegisterSpec& r : registers_) {
    if (name == r.name) {
      return &r;
    }
  }
  return nullptr;
}

namespace {

RegisterMap CommonHeader(std::vector<RegisterSpec> rest) {
  return RegisterMap(
      RegisterMap({
          {0x00, 2, "VID"},
          {0x02, 2, "DID"},
          {0x04, 2, "CMD", {{"IO_EN", 0, 1}, {"MEM_EN", 1, 1}, {"BME", 2, 1}, {"INTX_DIS", 10, 1}}},
          {0x06, 2, "STS"},
          {0x08, 1, "RID"},
          {0x09, 3, "CC"},
          {0x0C, 1, "CLS"},
          {0x0D, 1, "MLT"},
          {0x0E, 1, "HTYPE"},
          {0x0F, 1, "BIST"},
      }),
      std::move(rest));
}

} // namespace

const RegisterMap& Type0HeaderMap() {
  static const RegisterMap map = CommonHeader({
      {0x10, 4, "BAR0"},
      {0x14, 4, "BAR1"},
      {0x18, 4, "BAR2"},
      {0x1C, 4, "BAR3"},
      {0x20, 4, "BAR4"},
      {0x24, 4, "BAR5"},
      {0x28, 4, "CCP"},
      {0x2C, 2, "SVID"},
      {0x2E, 2, "SID"},
      {0x30, 4, "EXROM"},
      {0x34, 1, "CAPP"},
      {0x3C, 1, "INTLN"},
      {0x3D, 1, "INTPIN"},
      {0x3E, 1, "MINGNT"},
      {0x3F, 1, "MAXLAT"},
  });
  return map;
}

const RegisterMap& Type1HeaderMap() {
  static const RegisterMap map = CommonHeader({
      {0x10, 4, "BAR0"},
      {0x14, 4, "BAR1"},
      {0x18, 1, "PBN"},
      {0x19, 1, "SCBN", {{"secondary bus", 0, 8}}},
      {0x1A, 1, "SBBN", {{"subordinate bus", 0, 8}}},
      {0x1B, 1, "SLT"},
      {0x1C, 1, "IOBASE"},
      {0x1D, 1, "IOLIMIT"},
      {0x1E, 2, "SSTS"},
      {0x20, 2, "MBASE"},
      {0x22, 2, "MLIMIT"},
      {0x24, 2, "PMBASE"},
      {0x26, 2, "PMLIMIT"},
      {0x28, 4, "PMBASEU"},
      {0x2C, 4, "PMLIMITU"},
      {0x30, 2, "IOBASEU"},
      {0x32, 2, "IOLIMITU"},
      {0x34, 1, "CAPP"},
      {0x38, 4, "EXROM"},
      {0x3C, 1, "INTLN"},
      {0x3D, 1, "INTPIN"},
      {0x3E, 2, "BCTRL"},
  });
  return map;
}

std::vector<RegisterSpec> PowerManagementRegisters(unsigned capability) {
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
