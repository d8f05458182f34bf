// The runtime services: the variable services on the core's variable store. The same
// implementation serves the board's SMM variable protocol under its own names.
#include <fmt/format.h>

#include "sim/base/names.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/guest_memory.h"
#include "sim/firmware/service_table.h"
#include "sim/firmware/variable_services.h"

namespace sim {

// Copies the name, GUID and size out of the caller's memory first, then asks the store.
// EFI_INVALID_PARAMETER stands unless the checks all pass, and a call refused by them writes
// nothing to the caller.
EFI_STATUS GetVariableAs(FaultKnob service, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                         UINT32* Attributes, UINTN* DataSize, void* Data) {
  FirmwareCore& core = CurrentCore();
  const auto name = ReadGuestName(VariableName);
  const auto guid = ReadGuest<EFI_GUID>(VendorGuid);
  const auto size = ReadGuest<UINTN>(DataSize);
  const std::string args = fmt::format("({}, {}, size {})", NameArg(VariableName, name),
                                       GuidArg(VendorGuid), size.value_or(0));
  // An injected fault ends the call before the store is consulted or a caller's cell is written,
  // and skips the trace call at the end.
  if (auto fault = core.Faulted(service, args)) {
    return *fault;
  }
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  // Goes into the store as the buffer's capacity and comes back as the data's size: by the UEFI
  // rule, a 10-byte variable read with size 4 gives EFI_BUFFER_TOO_SMALL and 10, so the caller can
  // retry with enough room.
  UINTN size_out = size.value_or(0);
  // The caller's buffer is *DataSize bytes, all of which the data may fill.
  const bool buffer_ok = Data == nullptr || size_out == 0 || WritableBytes(Data, size_out);
  // The store is handed Data itself, so the buffer has to be checked before the call. A null Data
  // passes here and is left for the store to judge.
  if (name && guid && size && WritableBytes(DataSize, sizeof(UINTN)) &&
      (Attributes == nullptr || WritableBytes(Attributes, sizeof(UINT32))) && buffer_ok) {
    // A local, since the caller may pass a null Attributes and its cell must change on success
    // only.
    UINT32 attributes = 0;
    status = core.Variables().Get(name->c_str(), &*guid, &attributes, &size_out, Data);
    if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
      WriteGuest(DataSize, size_out);
    }
    if (status == EFI_SUCCESS && Attributes != nullptr) {
      WriteGuest(Attributes, attributes);
    }
  }
  core.TraceService(service, fmt::format("{} = {}, size {}", args, StatusName(status), size_out));
  return status;
}

EFI_STATUS SetVariableAs(FaultKnob service, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                         UINT32 Attributes, UINTN DataSize, const void* Data) {
  FirmwareCore& core = CurrentCore();
  const auto name = ReadGuestName(VariableName);
  const auto guid = ReadGuest<EFI_GUID>(VendorGuid);
  const std::string args =
      fmt::format("({}, {}, attributes 0x{:X}, size {})", NameArg(VariableName, name),
                  GuidArg(VendorGuid), Attributes, DataSize);
  if (auto fault = core.Faulted(service, args)) {
    return *fault;
  }
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (name && guid) {
    // A deletion reads no data, and data larger than the store can ever hold is refused by the
    // store before anything is read; otherwise the whole of it must be readable.
    const bool deleting = DataSize == 0 || Attributes == 0;
    const bool storable = DataSize <= VariableStore::kLargestData;
    // ReadableBytes gives the simulator's view of the bytes, which is what the store must read
    // from. For a 16-byte write whose Data is unreadable this is null, the store is not called and
    // EFI_INVALID_PARAMETER stands.
    const void* data = deleting || !storable ? Data : ReadableBytes(Data, DataSize);
    // A deletion may come with a null Data, so null alone does not refuse the call.
    if (deleting || !storable || data != nullptr) {
      status = core.Variables().Set(name->c_str(), &*guid, Attributes, DataSize, data);
    }
  }
  core.TraceService(service, args + " = " + StatusName(status));
  return status;
}

namespace {

// The table's signature has no room for a fault knob, so this and SetVariable below bind their
// own.
EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32* Attributes, UINTN* DataSize, void* Data) {
  return GetVariableAs(FaultKnob::kGetVariable, VariableName, VendorGuid, Attributes, DataSize,
                       Data);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32 Attributes, UINTN DataSize, const void* Data) {
  return SetVariableAs(FaultKnob::kSetVariable, VariableName, VendorGuid, Attributes, DataSize,
                       Data);
}

} // namespace

void FirmwareCore::BuildRuntimeServices() {
  runtime_services_ = NewServiceTable<EFI_RUNTIME_SERVICES>(arena_, EFI_RUNTIME_SERVICES_SIGNATURE,
                                                            kEfiTableRevision);
  EFI_RUNTIME_SERVICES* rt = runtime_services_;
  // NewServiceTable leaves the slots zeroed; filling the unprovided ones makes a call answer
  // EFI_UNSUPPORTED and show in the trace instead of jumping through a null pointer.
  UNSUPPORTED(rt, GetTime);
  UNSUPPORTED(rt, SetTime);
  UNSUPPORTED(rt, GetWakeupTime);
  UNSUPPORTED(rt, SetWakeupTime);
  UNSUPPORTED(rt, SetVirtualAddressMap);
  UNSUPPORTED(rt, ConvertPointer);
  Export<GetVariable>(&rt->GetVariable, "GetVariable");
  UNSUPPORTED(rt, GetNextVariableName);
  Export<SetVariable>(&rt->SetVariable, "SetVariable");
  UNSUPPORTED(rt, GetNextHighMonotonicCount);
  UNSUPPORTED(rt, ResetSystem);
  UNSUPPORTED(rt, UpdateCapsule);
  UNSUPPORTED(rt, QueryCapsuleCapabilities);
  UNSUPPORTED(rt, QueryVariableInfo);
}

} // namespace sim
