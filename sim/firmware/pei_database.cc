#include "sim/firmware/pei_database.h"

#include <cstring>

#include "sim/firmware/pei_ia32.h"

namespace sim {
namespace {

constexpr size_t kHobListSize = 64 * 1024;

} // namespace

void PeiDatabase::LayOutHobList() {
  hob_list_ = static_cast<uint8_t*>(arena_.Allocate(kHobListSize, 8));
  hob_limit_ = hob_list_ + kHobListSize;
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof(phit);
  phit.Version = 9;
  phit.EfiMemoryBottom = reinterpret_cast<uint64_t>(hob_list_);
  phit.EfiMemoryTop = reinterpret_cast<uint64_t>(hob_limit_);
  phit.EfiFreeMemoryTop = phit.EfiMemoryTop;
  std::memcpy(hob_list_, &phit, sizeof(phit));
  hob_end_ = hob_list_ + sizeof(phit);
  EndListAtHobEnd();
}

EFI_STATUS PeiDatabase::InstallPpiList(const std::vector<PpiListEntry>& list, bool ia32,
                                       const std::string& installer) {
  // The whole list is validated before any of it is installed. The reader of the caller's
  // layout stops at the entry that ends the list, or at one it could not read.
  if (list.empty() || (list.back().flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (const PpiListEntry& d : list) {
    if ((d.flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d.guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (const PpiListEntry& d : list) {
    InstalledPpi ppi;
    if (ia32) {
      ppi.descriptor_ia32 = static_cast<uint32_t>(d.address);
    } else {
      ppi.descriptor = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(d.address);
    }
    ppi.guid = *d.guid;
    ppi.ppi = d.ppi;
    ppi.installer = installer;
    ppis_.push_back(ppi);
  }
  return EFI_SUCCESS;
}

void PeiDatabase::InstallBoardPpi(const EFI_GUID& guid, void* ppi) {
  // The descriptor and its GUID live in the arena with the PPI, as a PEIM's would in flash; one
  // descriptor per width, so that a PEI module of either finds its own layout.
  auto* name = arena_.New<EFI_GUID>();
  *name = guid;
  auto* descriptor = arena_.New<EFI_PEI_PPI_DESCRIPTOR>();
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = name;
  descriptor->Ppi = ppi;
  auto* narrow = arena_.New<PpiDescriptorIa32>();
  narrow->Flags = static_cast<uint32_t>(descriptor->Flags);
  narrow->Guid = static_cast<uint32_t>(reinterpret_cast<uint64_t>(name));
  narrow->Ppi = static_cast<uint32_t>(reinterpret_cast<uint64_t>(ppi));
  InstalledPpi installed;
  installed.descriptor = descriptor;
  installed.descriptor_ia32 = static_cast<uint32_t>(reinterpret_cast<uint64_t>(narrow));
  installed.guid = guid;
  installed.ppi = ppi;
  installed.installer = "board";
  ppis_.push_back(installed);
}

const InstalledPpi* PeiDatabase::Locate(const EFI_GUID& guid, uint64_t instance) const {
  for (const auto& p : ppis_) {
    if (GuidEquals(p.guid, guid) && instance-- == 0) {
      return &p;
    }
  }
  return nullptr;
}

bool PeiDatabase::UninstallPpi(const EFI_GUID& guid) {
  const auto before = ppis_.size();
  std::erase_if(ppis_, [&](const InstalledPpi& p) { return GuidEquals(p.guid, guid); });
  return ppis_.size() != before;
}

void PeiDatabase::EndListAtHobEnd() {
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(hob_end_, &end, sizeof(end));
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, hob_list_, sizeof(phit));
  phit.EfiEndOfHobList = reinterpret_cast<uint64_t>(hob_end_);
  phit.EfiFreeMemoryBottom = reinterpret_cast<uint64_t>(hob_end_ + sizeof(end));
  std::memcpy(hob_list_, &phit, sizeof(phit));
}

EFI_STATUS PeiDatabase::CreateHob(uint16_t type, uint16_t length, void** hob) {
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  if (hob_end_ + length + sizeof(EFI_HOB_GENERIC_HEADER) > hob_limit_) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new HOB takes the end HOB's place; the end HOB moves behind it. A HOB is exactly the
  // length asked for, so the next one starts at the byte after it.
  uint8_t* created = hob_end_;
  std::memset(created, 0, length);
  const EFI_HOB_GENERIC_HEADER header{type, length, 0};
  std::memcpy(created, &header, sizeof(header));
  hob_end_ = created + length;
  EndListAtHobEnd();
  *hob = created;
  return EFI_SUCCESS;
}

std::vector<PeiDatabase::HobRef> PeiDatabase::Hobs() const {
  std::vector<HobRef> hobs;
  // The list lies in memory a module may write: a length that leads past the list's space ends
  // the walk there.
  const uint8_t* p = hob_list_;
  while (p != nullptr && hob_limit_ - p >= static_cast<ptrdiff_t>(sizeof(EFI_HOB_GENERIC_HEADER))) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, p, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0 ||
        header.HobLength > hob_limit_ - p) {
      break;
    }
    if (header.HobType != EFI_HOB_TYPE_HANDOFF) {
      hobs.push_back(HobRef{p, header.HobType, header.HobLength});
    }
    p += header.HobLength;
  }
  return hobs;
}

} // namespace sim
