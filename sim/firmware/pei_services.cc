// The PEI services, as the x64 host images call them and as the 32-bit PEI module calls them
// (cdecl, guest addresses as UINT32, 32-bit statuses). Both widths share one body per service;
// the entry points only read and write the caller's layouts. Every address the caller hands over
// is checked to lie in memory the simulator shares before it is read or written.
#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/base/names.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/guest_memory.h"
#include "sim/firmware/service_table.h"

namespace sim {
namespace {

// The longest PPI list read: a list that runs on past it is never terminated, which the install
// refuses.
constexpr size_t kLongestPpiList = 256;

// A guest address as the caller's layout holds it: a pointer, or a 4-byte address.
template <class Address>
void* AsPointer(Address address) {
  if constexpr (std::is_pointer_v<Address>) {
    return const_cast<void*>(static_cast<const void*>(address));
  } else {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  }
}

// Stores a pointer into the caller's cell as its width lays it out; false when the cell may not
// be written.
bool StorePointer(void* cell, const void* pointer, bool ia32) {
  if (ia32) {
    return WriteGuest(cell, static_cast<uint32_t>(reinterpret_cast<uint64_t>(pointer)));
  }
  return WriteGuest(cell, pointer);
}

// Reads a PPI list of either layout into the simulator's own memory, each GUID into `guids`. A
// descriptor that cannot be read ends the list unterminated; the list ends at the descriptor that
// ends it, or at the first the install would refuse (not a PPI, or a GUID that cannot be read).
template <class Descriptor>
std::vector<PpiListEntry> ReadPpiList(uint64_t first, std::vector<EFI_GUID>& guids) {
  guids.reserve(kLongestPpiList);
  std::vector<PpiListEntry> list;
  for (uint64_t at = first; list.size() < kLongestPpiList; at += sizeof(Descriptor)) {
    const auto d = ReadGuest<Descriptor>(AsPointer(at));
    if (!d) {
      break;
    }
    const auto guid = ReadGuest<EFI_GUID>(AsPointer(d->Guid));
    const EFI_GUID* kept = guid ? &guids.emplace_back(*guid) : nullptr;
    list.push_back(PpiListEntry{at, d->Flags, kept, AsPointer(d->Ppi)});
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0 ||
        (d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || kept == nullptr) {
      break;
    }
  }
  return list;
}

EFI_STATUS InstallPpi(uint64_t list_address, bool ia32) {
  FirmwareCore& core = CurrentCore();
  std::vector<EFI_GUID> guids;
  const std::vector<PpiListEntry> list =
      ia32 ? ReadPpiList<PpiDescriptorIa32>(list_address, guids)
           : ReadPpiList<EFI_PEI_PPI_DESCRIPTOR>(list_address, guids);
  const std::string args = !list.empty() && list.front().guid
                               ? fmt::format("({})", GuidName(*list.front().guid))
                               : "(null)";
  if (auto fault = core.Faulted(FaultKnob::kInstallPpi, args)) {
    return *fault;
  }
  const LoadedImage* running = core.RunningImage();
  const EFI_STATUS status =
      core.Pei().InstallPpiList(list, ia32, running ? running->Label() : "board");
  core.TraceService(FaultKnob::kInstallPpi, args + " = " + StatusName(status));
  return status;
}

// A cell the caller may not write gets nothing.
EFI_STATUS LocatePpi(const void* guid_address, uint64_t instance, void* descriptor_cell,
                     void* ppi_cell, bool ia32) {
  FirmwareCore& core = CurrentCore();
  const auto guid = ReadGuest<EFI_GUID>(guid_address);
  const std::string args =
      fmt::format("({}, instance {})", guid ? GuidName(*guid) : "null", instance);
  if (auto fault = core.Faulted(FaultKnob::kLocatePpi, args)) {
    return *fault;
  }
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (guid) {
    const InstalledPpi* found = core.Pei().Locate(*guid, instance);
    status = found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    if (found != nullptr) {
      StorePointer(descriptor_cell,
                   ia32 ? AsPointer(found->descriptor_ia32) : AsPointer(found->descriptor), ia32);
      StorePointer(ppi_cell, found->ppi, ia32);
    }
  }
  core.TraceService(FaultKnob::kLocatePpi, args + " = " + StatusName(status));
  return status;
}

EFI_STATUS CreateHob(UINT16 type, UINT16 length, void* hob_cell, bool ia32) {
  if (!WritableBytes(hob_cell, ia32 ? sizeof(uint32_t) : sizeof(void*))) {
    return EFI_INVALID_PARAMETER;
  }
  FirmwareCore& core = CurrentCore();
  const std::string args = fmt::format("(type {}, length {})", type, length);
  if (auto fault = core.Faulted(FaultKnob::kCreateHob, args)) {
    return *fault;
  }
  void* created = nullptr;
  const EFI_STATUS status = core.Pei().CreateHob(type, length, &created);
  core.TraceService(FaultKnob::kCreateHob, args + " = " + StatusName(status));
  if (!EFI_ERROR(status)) {
    StorePointer(hob_cell, created, ia32);
  }
  return status;
}

EFI_STATUS GetHobList(void* cell, bool ia32) {
  FirmwareCore& core = CurrentCore();
  if (!StorePointer(cell, core.HobList(), ia32)) {
    return EFI_INVALID_PARAMETER;
  }
  core.TraceService("GetHobList", "= EFI_SUCCESS");
  return EFI_SUCCESS;
}

// ---- The x64 entry points.

EFI_STATUS EFIAPI InstallPpiX64(const EFI_PEI_SERVICES** /*PeiServices*/,
                                const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  return InstallPpi(reinterpret_cast<uint64_t>(PpiList), false);
}

EFI_STATUS EFIAPI LocatePpiX64(const EFI_PEI_SERVICES** /*PeiServices*/, const EFI_GUID* Guid,
                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi) {
  return LocatePpi(Guid, Instance, PpiDescriptor, Ppi, false);
}

EFI_STATUS EFIAPI CreateHobX64(const EFI_PEI_SERVICES** /*PeiServices*/, UINT16 Type, UINT16 Length,
                               void** Hob) {
  return CreateHob(Type, Length, Hob, false);
}

EFI_STATUS EFIAPI GetHobListX64(const EFI_PEI_SERVICES** /*PeiServices*/, void** HobList) {
  return GetHobList(HobList, false);
}

// ---- The IA32 entry points.

EfiStatusIa32 InstallPpiIa32(uint32_t /*PeiServices*/, uint32_t PpiList) {
  return NarrowStatus(InstallPpi(PpiList, true));
}

EfiStatusIa32 LocatePpiIa32(uint32_t /*PeiServices*/, uint32_t Guid, uint32_t Instance,
                            uint32_t PpiDescriptor, uint32_t Ppi) {
  return NarrowStatus(
      LocatePpi(AsPointer(Guid), Instance, AsPointer(PpiDescriptor), AsPointer(Ppi), true));
}

EfiStatusIa32 CreateHobIa32(uint32_t /*PeiServices*/, uint16_t Type, uint16_t Length,
                            uint32_t Hob) {
  return NarrowStatus(CreateHob(Type, Length, AsPointer(Hob), true));
}

EfiStatusIa32 GetHobListIa32(uint32_t /*PeiServices*/, uint32_t HobList) {
  return NarrowStatus(GetHobList(AsPointer(HobList), true));
}

// A 32-bit module's CopyMem and SetMem leave a range it may not read or write alone, untraced.
void CopyMemIa32(uint32_t Destination, uint32_t Source, uint32_t Length) {
  const uint8_t* from = ReadableBytes(AsPointer(Source), Length);
  if (WritableBytes(AsPointer(Destination), Length) && from != nullptr) {
    std::memmove(AsPointer(Destination), from, Length);
  }
}

void SetMemIa32(uint32_t Buffer, uint32_t Size, uint8_t Value) {
  if (WritableBytes(AsPointer(Buffer), Size)) {
    std::memset(AsPointer(Buffer), Value, Size);
  }
}

} // namespace

void FirmwareCore::BuildPeiServices() {
  pei_services_ = NewServiceTable<EFI_PEI_SERVICES>(arena_, PEI_SERVICES_SIGNATURE);
  Export<InstallPpiX64>(&pei_services_->InstallPpi, "InstallPpi");
  UNSUPPORTED(pei_services_, ReInstallPpi);
  Export<LocatePpiX64>(&pei_services_->LocatePpi, "LocatePpi");
  UNSUPPORTED(pei_services_, NotifyPpi);
  UNSUPPORTED(pei_services_, GetBootMode);
  UNSUPPORTED(pei_services_, SetBootMode);
  Export<GetHobListX64>(&pei_services_->GetHobList, "GetHobList");
  Export<CreateHobX64>(&pei_services_->CreateHob, "CreateHob");
  Export<CopyMemService>(&pei_services_->CopyMem, "CopyMem");
  Export<SetMemService>(&pei_services_->SetMem, "SetMem");
  pei_services_cell_ = static_cast<const EFI_PEI_SERVICES**>(
      arena_.Allocate(sizeof(EFI_PEI_SERVICES*), alignof(EFI_PEI_SERVICES*)));
  *pei_services_cell_ = pei_services_;

  // The same services for a 32-bit PEI module: the table and the cell it is handed.
  pei_services_ia32_ = NewServiceTable<PeiServicesIa32>(arena_, PEI_SERVICES_SIGNATURE);
  PeiServicesIa32* ps = pei_services_ia32_;
  ExportIa32(&ps->InstallPpi, InstallPpiIa32, "InstallPpi");
  ExportIa32(&ps->ReInstallPpi, UnsupportedIa32<"ReInstallPpi">, "ReInstallPpi");
  ExportIa32(&ps->LocatePpi, LocatePpiIa32, "LocatePpi");
  ExportIa32(&ps->NotifyPpi, UnsupportedIa32<"NotifyPpi">, "NotifyPpi");
  ExportIa32(&ps->GetBootMode, UnsupportedIa32<"GetBootMode">, "GetBootMode");
  ExportIa32(&ps->SetBootMode, UnsupportedIa32<"SetBootMode">, "SetBootMode");
  ExportIa32(&ps->GetHobList, GetHobListIa32, "GetHobList");
  ExportIa32(&ps->CreateHob, CreateHobIa32, "CreateHob");
  ExportIa32(&ps->CopyMem, CopyMemIa32, "CopyMem");
  ExportIa32(&ps->SetMem, SetMemIa32, "SetMem");
  auto* cell = static_cast<uint32_t*>(arena_.Allocate(sizeof(uint32_t), 4));
  *cell = static_cast<uint32_t>(reinterpret_cast<uint64_t>(ps));
  pei_services_ia32_cell_ = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cell));
}

} // namespace sim
