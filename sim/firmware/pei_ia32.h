// The PEI services table and PPI descriptor as a 32-bit PEI module lays them out: every pointer
// is a 4-byte address and EFI_STATUS is 32 bits. The simulator builds these beside the x64 forms
// its host images use; the HOB list is the same in both (its addresses are 64-bit fields).
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/base.h"

namespace sim {

using EfiStatusIa32 = uint32_t;

// A 32-bit status as the 64-bit status of the same meaning.
constexpr EFI_STATUS WidenStatus(EfiStatusIa32 status) {
  return (status & 0x80000000u) != 0 ? EfiError(status & 0x7FFFFFFFu) : status;
}
constexpr EfiStatusIa32 NarrowStatus(EFI_STATUS status) {
  return EFI_ERROR(status) ? (0x80000000u | static_cast<uint32_t>(status & 0x7FFFFFFFu))
                           : static_cast<uint32_t>(status);
}

struct PeiServicesIa32 {
  EFI_TABLE_HEADER Hdr;
  uint32_t InstallPpi;
  uint32_t ReInstallPpi;
  uint32_t LocatePpi;
  uint32_t NotifyPpi;
  uint32_t GetBootMode;
  uint32_t SetBootMode;
  uint32_t GetHobList;
  uint32_t CreateHob;
  uint32_t FfsFindNextVolume;
  uint32_t FfsFindNextFile;
  uint32_t FfsFindSectionData;
  uint32_t InstallPeiMemory;
  uint32_t AllocatePages;
  uint32_t AllocatePool;
  uint32_t CopyMem;
  uint32_t SetMem;
  uint32_t ReportStatusCode;
  uint32_t ResetSystem;
  uint32_t CpuIo;
  uint32_t PciCfg;
  uint32_t FfsFindFileByName;
  uint32_t FfsGetFileInfo;
  uint32_t FfsGetVolumeInfo;
  uint32_t RegisterForShadow;
};
static_assert(offsetof(PeiServicesIa32, InstallPpi) == 0x18);
static_assert(offsetof(PeiServicesIa32, ReInstallPpi) == 0x1C);
static_assert(offsetof(PeiServicesIa32, LocatePpi) == 0x20);
static_assert(offsetof(PeiServicesIa32, NotifyPpi) == 0x24);
static_assert(offsetof(PeiServicesIa32, GetBootMode) == 0x28);
static_assert(offsetof(PeiServicesIa32, SetBootMode) == 0x2C);
static_assert(offsetof(PeiServicesIa32, GetHobList) == 0x30);
static_assert(offsetof(PeiServicesIa32, CreateHob) == 0x34);
static_assert(offsetof(PeiServicesIa32, CopyMem) == 0x50);
static_assert(offsetof(PeiServicesIa32, SetMem) == 0x54);
static_assert(offsetof(PeiServicesIa32, RegisterForShadow) == 0x74);
static_assert(sizeof(PeiServicesIa32) == 0x78);

struct PpiDescriptorIa32 {
  uint32_t Flags;
  uint32_t Guid;
  uint32_t Ppi;
};
static_assert(offsetof(PpiDescriptorIa32, Flags) == 0);
static_assert(offsetof(PpiDescriptorIa32, Guid) == 4);
static_assert(offsetof(PpiDescriptorIa32, Ppi) == 8);
static_assert(sizeof(PpiDescriptorIa32) == 12);

} // namespace sim
