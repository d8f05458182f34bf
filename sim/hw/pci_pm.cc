#include "sim/hw/pci_pm.h"

namespace sim {

PciPowerManagement::PciPowerManagement(ConfigSpace& config, unsigned cap_offset, uint8_t next,
                                       uint16_t pmc)
    : config_(config), cap_(cap_offset) {
  config_.Set(cap_, 1, kCapabilityId);
  config_.Set(cap_ + 1, 1, next);
  config_.Set(cap_ + 2, 2, pmc);
  config_.Set(PmcsrOffset(), 4, kNoSoftReset);
  config_.SetWritable(PmcsrOffset(), 2, kPowerState | kPmeEnable);
  config_.SetWriteOneToClear(PmcsrOffset(), 2, kPmeStatus);
}

uint16_t PciPowerManagement::Pmcsr() const {
  return static_cast<uint16_t>(config_.Get(PmcsrOffset(), 2));
}

void PciPowerManagement::SetStatus(bool was_signalling) {
  config_.Set(PmcsrOffset(), 2, Pmcsr() | kPmeStatus);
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

void PciPowerManagement::Write(unsigned offset, unsigned width, uint32_t value) {
  const bool had_status = PmeStatus();
  const bool was_signalling = had_status && PmeEnabled();
  config_.Write(offset, width, value);
  if (had_status && !PmeStatus() && pme_reasserts != 0) {
    if (pme_reasserts > 0) {
      --pme_reasserts;
    }
    // A new event: the function signals again.
    SetStatus(false);
  } else if (PmeStatus() && PmeEnabled() && !was_signalling) {
    // PME enable set while status was pending.
    SetStatus(false);
  }
}

void PciPowerManagement::SetPmeEnable(bool on) {
  const uint32_t pmcsr = config_.Get(PmcsrOffset(), 2);
  config_.Set(PmcsrOffset(), 2, on ? pmcsr | kPmeEnable : pmcsr & ~uint32_t{kPmeEnable});
}

} // namespace sim
