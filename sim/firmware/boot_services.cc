// The boot services: the handle database's protocol services, Stall on the virtual clock,
// RaiseTPL/RestoreTPL, and the memory services.
#include <fmt/format.h>

#include <cstring>

#include "sim/base/names.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/guest_memory.h"
#include "sim/firmware/service_table.h"

namespace sim {

struct BootServiceCalls {
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    void* Interface) {
    FirmwareCore& core = CurrentCore();
    const std::string args =
        fmt::format("({}, {})", GuidArg(Protocol), Interface ? "interface" : "null interface");
    if (auto fault = core.Faulted(FaultKnob::kInstallProtocolInterface, args)) {
      return *fault;
    }
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    const auto guid = ReadGuest<EFI_GUID>(Protocol);
    auto handle = ReadGuest<EFI_HANDLE>(Handle);
    if (guid && handle && WritableBytes(Handle, sizeof(EFI_HANDLE)) &&
        InterfaceType == EFI_NATIVE_INTERFACE) {
      const LoadedImage* running = core.RunningImage();
      status = core.Install(&*handle, *guid, Interface, running ? running->Label() : "board");
      if (status == EFI_SUCCESS) {
        WriteGuest(Handle, *handle);
      }
    }
    core.TraceService(FaultKnob::kInstallProtocolInterface, args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          void** Interface) {
    FirmwareCore& core = CurrentCore();
    const std::string args = fmt::format("({})", GuidArg(Protocol));
    if (auto fault = core.Faulted(FaultKnob::kHandleProtocol, args)) {
      return *fault;
    }
    EFI_STATUS status;
    const auto guid = ReadGuest<EFI_GUID>(Protocol);
    if (!guid || !WritableBytes(Interface, sizeof(void*)) || !core.IsHandle(Handle)) {
      status = EFI_INVALID_PARAMETER;
    } else if (!core.Has(Handle, *guid)) {
      WriteGuest<void*>(Interface, nullptr);
      status = EFI_UNSUPPORTED;
    } else {
      WriteGuest(Interface, core.FindOn(Handle, *guid));
      status = EFI_SUCCESS;
    }
    core.TraceService(FaultKnob::kHandleProtocol, args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, void* /*Registration*/,
                                          void** Interface) {
    FirmwareCore& core = CurrentCore();
    const std::string args = fmt::format("({})", GuidArg(Protocol));
    if (auto fault = core.Faulted(FaultKnob::kLocateProtocol, args)) {
      return *fault;
    }
    EFI_STATUS status;
    const auto guid = ReadGuest<EFI_GUID>(Protocol);
    if (!guid || !WritableBytes(Interface, sizeof(void*))) {
      status = EFI_INVALID_PARAMETER;
    } else {
      const InstalledProtocol* found = core.Handles().Locate(*guid);
      status = found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
      WriteGuest(Interface, found != nullptr ? found->interface : nullptr);
    }
    core.TraceService(FaultKnob::kLocateProtocol, args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faults().FaultedLazily(
            FaultKnob::kStall, [&] { return fmt::format("({})", Microseconds); })) {
      return *fault;
    }
    core.TraceService(FaultKnob::kStall, fmt::format("({})", Microseconds));
    core.clock().AdvanceMicroseconds(Microseconds);
    return EFI_SUCCESS;
  }

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    const EFI_TPL old = tpl;
    tpl = NewTpl;
    return old;
  }

  static void EFIAPI RestoreTPL(EFI_TPL OldTpl) { tpl = OldTpl; }

  static inline EFI_TPL tpl = 4; // TPL_APPLICATION
};

void EFIAPI CopyMemService(void* Destination, void* Source, UINTN Length) {
  if (Length == 0) {
    return;
  }
  const uint8_t* from = ReadableBytes(Source, Length);
  const bool to = WritableBytes(Destination, Length);
  if (from == nullptr || !to) {
    CurrentCore().Note("CopyMem", fmt::format("({}, {}, {}) not done: the {} lies outside the "
                                              "memory the simulator shares",
                                              AddressArg(Destination), AddressArg(Source), Length,
                                              to ? "source" : "destination"));
    return;
  }
  std::memmove(Destination, from, Length);
}

void EFIAPI SetMemService(void* Buffer, UINTN Size, UINT8 Value) {
  if (Size == 0) {
    return;
  }
  if (!WritableBytes(Buffer, Size)) {
    CurrentCore().Note("SetMem", fmt::format("({}, {}, 0x{:02X}) not done: the buffer lies "
                                             "outside the memory the simulator shares",
                                             AddressArg(Buffer), Size, Value));
    return;
  }
  std::memset(Buffer, Value, Size);
}

void FirmwareCore::BuildBootServices() {
  boot_services_ =
      NewServiceTable<EFI_BOOT_SERVICES>(arena_, EFI_BOOT_SERVICES_SIGNATURE, kEfiTableRevision);
  EFI_BOOT_SERVICES* bs = boot_services_;
  Export<BootServiceCalls::RaiseTPL>(&bs->RaiseTPL, "RaiseTPL");
  Export<BootServiceCalls::RestoreTPL>(&bs->RestoreTPL, "RestoreTPL");
  UNSUPPORTED(bs, AllocatePages);
  UNSUPPORTED(bs, FreePages);
  UNSUPPORTED(bs, GetMemoryMap);
  UNSUPPORTED(bs, AllocatePool);
  UNSUPPORTED(bs, FreePool);
  UNSUPPORTED(bs, CreateEvent);
  UNSUPPORTED(bs, SetTimer);
  UNSUPPORTED(bs, WaitForEvent);
  UNSUPPORTED(bs, SignalEvent);
  UNSUPPORTED(bs, CloseEvent);
  UNSUPPORTED(bs, CheckEvent);
  Export<BootServiceCalls::InstallProtocolInterface>(&bs->InstallProtocolInterface,
                                                     "InstallProtocolInterface");
  UNSUPPORTED(bs, ReinstallProtocolInterface);
  UNSUPPORTED(bs, UninstallProtocolInterface);
  Export<BootServiceCalls::HandleProtocol>(&bs->HandleProtocol, "HandleProtocol");
  UNSUPPORTED(bs, RegisterProtocolNotify);
  UNSUPPORTED(bs, LocateHandle);
  UNSUPPORTED(bs, LocateDevicePath);
  UNSUPPORTED(bs, InstallConfigurationTable);
  UNSUPPORTED(bs, LoadImage);
  UNSUPPORTED(bs, StartImage);
  UNSUPPORTED(bs, Exit);
  UNSUPPORTED(bs, UnloadImage);
  UNSUPPORTED(bs, ExitBootServices);
  UNSUPPORTED(bs, GetNextMonotonicCount);
  Export<BootServiceCalls::Stall>(&bs->Stall, "Stall");
  UNSUPPORTED(bs, SetWatchdogTimer);
  UNSUPPORTED(bs, ConnectController);
  UNSUPPORTED(bs, DisconnectController);
  UNSUPPORTED(bs, OpenProtocol);
  UNSUPPORTED(bs, CloseProtocol);
  UNSUPPORTED(bs, OpenProtocolInformation);
  UNSUPPORTED(bs, ProtocolsPerHandle);
  UNSUPPORTED(bs, LocateHandleBuffer);
  Export<BootServiceCalls::LocateProtocol>(&bs->LocateProtocol, "LocateProtocol");
  UNSUPPORTED(bs, CalculateCrc32);
  Export<CopyMemService>(&bs->CopyMem, "CopyMem");
  Export<SetMemService>(&bs->SetMem, "SetMem");
  UNSUPPORTED(bs, CreateEventEx);
}

} // namespace sim
