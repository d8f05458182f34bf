/*
 * Keeps a function's power-management capability inside its configuration space, so that PMCSR
 * there is the one copy of the power state, PME enable and PME status. Wake events (AssertPme) and
 * configuration writes (Write) both end in SetStatus, which signals only when status and enable
 * become set together.
 */
#include "sim/hw/pci_pm.h"

namespace sim {

std::vector<RegisterDecl> PowerManagementRegisters(unsigned capability) {
  return {
      Number({capability, 2, "PMCAP"}),
      {capability + 2, 2, "PMC"},
      {capability + 4, 2, "PMCSR", Pmcsr::kFields, Pmcsr::kReset},
      {capability + 6, 1, "PMCSR_BSE", {}, 0},
      Number({capability + 7, 1, "PMDATA", {}, 0}),
  };
}

PciPowerManagement::PciPowerManagement(ConfigSpace& config, unsigned cap_offset, uint8_t next,
                                       uint16_t pmc)
    : config_(config), cap_(cap_offset) {
  config_.Set(cap_, 1, kCapabilityId);
  config_.Set(cap_ + 1, 1, next);
  config_.Set(cap_ + 2, 2, pmc);
  const RegisterMap registers(PowerManagementRegisters(cap_));
  // Only PMCSR, PMCSR_BSE and PMDATA declare a reset value, so ApplyReset leaves the ID, next
  // pointer and PMC stored above as they are.
  registers.ApplyMasks(config_);
  registers.ApplyReset(config_);
}

uint16_t PciPowerManagement::ReadPmcsr() const {
  return static_cast<uint16_t>(config_.Get(PmcsrOffset(), 2));
}

void PciPowerManagement::SetStatus(bool was_signalling) {
  config_.Set(PmcsrOffset(), 2, ReadPmcsr() | Pmcsr::PmeStatus.Mask());
  if (PmeEnabled() && !was_signalling) {
    ++pme_signals;
    if (pme_signal) {
      pme_signal();
    }
  }
}

void PciPowerManagement::AssertPme() {
  SetStatus(PmeStatus() && PmeEnabled());
}

WriteEffect PciPowerManagement::Write(unsigned offset, unsigned width, uint32_t value) {
  // Must be sampled before the write, which can change both bits.
  const bool was_signalling = PmeStatus() && PmeEnabled();
  const WriteEffect effect = config_.Write(offset, width, value);
  const RegisterDecl pmcsr{PmcsrOffset(), 2, "PMCSR"};
  // With pme_reasserts at 2, status and enable set, writing 0x8100 clears status, drops the count
  // to 1, sets status again and signals once more.
  if ((effect.ClearedIn(pmcsr) & Pmcsr::PmeStatus.Mask()) != 0 && pme_reasserts != 0) {
    if (pme_reasserts > 0) {
      --pme_reasserts;
    }
    // A new event: the function signals again.
    SetStatus(false);
  } else if (PmeStatus() && PmeEnabled() && !was_signalling) {
    // PME enable set while status was pending.
    SetStatus(false);
  }
  return effect;
}

void PciPowerManagement::SetPmeEnable(bool on) {
  const uint32_t pmcsr = ReadPmcsr();
  const auto enable = static_cast<uint32_t>(Pmcsr::PmeEnable.Mask());
  // Set stores raw bits, so a pending status read as one stays set; the same value through Write
  // would clear it.
  config_.Set(PmcsrOffset(), 2, on ? pmcsr | enable : pmcsr & ~enable);
}

} // namespace sim
