// What the PEI services keep: the PPI database and the HOB list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/arena.h"
#include "uefi/pei.h"

namespace sim {

struct InstalledPpi {
  // The descriptor as the installer laid it out: the x64 form, the IA32 form, or both for the
  // board's own PPI, which a PEI module of either width may look up.
  const EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  uint32_t descriptor_ia32 = 0;
  EFI_GUID guid{};
  void* ppi = nullptr;
  std::string installer;
};

// One PPI descriptor of a list being installed, read from either layout.
struct PpiListEntry {
  uint64_t address = 0;
  uint64_t flags = 0;
  const EFI_GUID* guid = nullptr;
  void* ppi = nullptr;
};

class PeiDatabase {
public:
  explicit PeiDatabase(Arena& arena) : arena_(arena) {}
  // Lays out the empty HOB list in the arena; the core does it once its tables are built.
  void LayOutHobList();

  // ---- PPIs.
  const std::vector<InstalledPpi>& Ppis() const { return ppis_; }
  // Validates the whole list, then installs it; the descriptors are of the installer's width.
  EFI_STATUS InstallPpiList(const std::vector<PpiListEntry>& list, bool ia32,
                            const std::string& installer);
  // The board's own PPI, installed for PEI modules of either width.
  void InstallBoardPpi(const EFI_GUID& guid, void* ppi);
  // The `instance`th installed PPI of that GUID, or null.
  const InstalledPpi* Locate(const EFI_GUID& guid, uint64_t instance = 0) const;
  void* FindPpi(const EFI_GUID& guid, unsigned instance = 0) const {
    const InstalledPpi* p = Locate(guid, instance);
    return p != nullptr ? p->ppi : nullptr;
  }
  bool UninstallPpi(const EFI_GUID& guid); // fault knob

  // ---- HOBs. The list: a hand-off information table first, the end-of-list HOB last.
  void* HobList() const { return hob_list_; }
  // Creates a HOB of exactly `length` bytes before the end of the list.
  EFI_STATUS CreateHob(uint16_t type, uint16_t length, void** hob);
  // Every HOB after the hand-off table, in list order, as (address, type, length).
  struct HobRef {
    const uint8_t* address;
    uint16_t type;
    uint16_t length;
  };
  std::vector<HobRef> Hobs() const;

private:
  // Writes the end-of-list HOB at hob_end_ and points the hand-off table at it.
  void EndListAtHobEnd();

  Arena& arena_;
  std::vector<InstalledPpi> ppis_;
  uint8_t* hob_list_ = nullptr;
  uint8_t* hob_end_ = nullptr; // the end-of-list HOB
  uint8_t* hob_limit_ = nullptr;
};

} // namespace sim
