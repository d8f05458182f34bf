// The PCI power-management capability of a function (PCI Bus Power Management Interface):
// capability ID 0x01 and next pointer, PMC (read-only) and PMCSR two bytes on.
//
// PMCSR: power state in bits 1:0 (0 = D0, 3 = D3hot), No_Soft_Reset in bit 3 (read-only 1: the
// function keeps its configuration context across D3hot -> D0, so a BAR or command value written
// while in D3hot is still there in D0), PME enable in bit 8 and the sticky PME status in bit 15,
// which a one clears. Bytes 6 and 7 (bridge support extensions, data) read zero.
//
// PME status is set by the function's wake logic whatever PME enable says; the function signals
// PME (a PM_PME message upstream on PCI Express) whenever status and enable come to be set
// together, and again each time a cleared status comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/hw/pci.h"
#include "sim/hw/register_map.h"

namespace sim {

// PMCSR, two bytes at the capability + 4.
struct Pmcsr {
  static constexpr const char* kPowerStates[] = {"D0", "D1", "D2", "D3hot"};
  static constexpr FieldDecl PowerState{"PowerState", 0, 2, FieldKind::kReadWrite, kPowerStates};
  static constexpr FieldDecl NoSoftReset{"NoSoftReset", 3, 1};
  static constexpr FieldDecl PmeEnable{"PME_En", 8, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl PmeStatus{"PME_Status", 15, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl kFields[] = {PowerState, NoSoftReset, PmeEnable, PmeStatus};
  static constexpr unsigned kD0 = 0;
  // Power-on: D0, PME enable and status clear; the function keeps its configuration context
  // across D3hot -> D0.
  static constexpr uint64_t kReset = NoSoftReset.Place(1);
};

// The capability's registers at `capability` (PMCAP, PMC, PMCSR, PMCSR_BSE, PMDATA).
std::vector<RegisterDecl> PowerManagementRegisters(unsigned capability);

class PciPowerManagement {
public:
  static constexpr uint8_t kCapabilityId = 0x01;
  // PME from D0, D3hot and D3cold; version 3 (interface revision 1.2).
  static constexpr uint16_t kDefaultPmc = 0xC803;

  // Lays the capability out in config at cap_offset, chained to next (0 ends the list), with
  // the function in D0, PME enable and status clear.
  PciPowerManagement(ConfigSpace& config, unsigned cap_offset, uint8_t next,
                     uint16_t pmc = kDefaultPmc);

  unsigned PmcsrOffset() const { return cap_ + 4; }
  uint16_t ReadPmcsr() const;
  unsigned PowerState() const { return Pmcsr::PowerState.Of(ReadPmcsr()); }
  bool InD0() const { return PowerState() == Pmcsr::kD0; }
  bool PmeEnabled() const { return Pmcsr::PmeEnable.Of(ReadPmcsr()) != 0; }
  bool PmeStatus() const { return Pmcsr::PmeStatus.Of(ReadPmcsr()) != 0; }
  // The function's driver arming (or disarming) its wake: PME enable set as software would set
  // it, without the access being traced as one of the modules'.
  void SetPmeEnable(bool on);

  // Knob: the function's wake logic sets PME status (a wake event seen by the function).
  void AssertPme();

  // A configuration write that reached the function: the write through the declared register
  // behaviour, then the PME behaviour above. The owner's ConfigWrite calls this for every write
  // and may act on what the write did.
  WriteEffect Write(unsigned offset, unsigned width, uint32_t value);

  // Knob: a PME source that keeps re-asserting. When a write clears PME status, it comes back
  // at once, this many times more (each return uses one); negative: forever.
  int pme_reasserts = 0;
  // Where the function's PME signal goes (the root port above it); may be empty.
  std::function<void()> pme_signal;
  // How many times the function has signalled PME.
  unsigned pme_signals = 0;

private:
  void SetStatus(bool was_signalling);

  ConfigSpace& config_;
  unsigned cap_;
};

} // namespace sim
