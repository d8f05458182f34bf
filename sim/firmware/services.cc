// The service functions behind the tables the core hands out: boot services, runtime services,
// the Framework SMM base protocol and SMM CPU I/O, PEI services and the boot-script recorder.
// Each speaks the firmware calling convention, consults the fault knobs, does the work on the
// model and leaves one trace event.
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "sim/base/names.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/variable_services.h"

namespace sim {
namespace {

// ---- Guest memory as a service reaches it.
//
// On the real back-end every pointer a module hands a service is a guest address, and the call's
// thunk has only seen its first byte. Before a service reads or writes through one, the whole
// object or the whole length the caller gave must lie in memory the simulator shares with the
// guest (for data only read, flash too); a pointer that fails that is refused like any other
// invalid argument and host memory is never touched. Host images run in the simulator's own
// address space, so their pointers are taken as they are. Either way the object is read and
// written by bytes: x86 firmware may hand over a GUID or a variable name at any byte address.

bool GuestChecked() {
  return CurrentCore().backend() == Backend::kReal;
}

// The simulator's view of `size` bytes the caller hands over to be read, or null.
const uint8_t* ReadableBytes(const void* address, uint64_t size) {
  if (address == nullptr) {
    return nullptr;
  }
  if (!GuestChecked()) {
    return static_cast<const uint8_t*>(address);
  }
  const Cpu* cpu = CurrentCore().cpu();
  return cpu != nullptr ? cpu->HostView(reinterpret_cast<uint64_t>(address), size) : nullptr;
}

// Whether the caller's `size` bytes at `address` may be written: shared memory only, never
// flash.
bool WritableBytes(const void* address, uint64_t size) {
  if (address == nullptr) {
    return false;
  }
  if (!GuestChecked()) {
    return true;
  }
  const Cpu* cpu = CurrentCore().cpu();
  return cpu != nullptr && cpu->Shared(reinterpret_cast<uint64_t>(address), size);
}

template <class T>
std::optional<T> ReadGuest(const void* address) {
  const uint8_t* bytes = ReadableBytes(address, sizeof(T));
  if (bytes == nullptr) {
    return std::nullopt;
  }
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <class T>
bool WriteGuest(void* address, const T& value) {
  if (!WritableBytes(address, sizeof(T))) {
    return false;
  }
  std::memcpy(address, &value, sizeof(T));
  return true;
}

// A variable name: CHAR16 characters up to the terminating null. A name longer than any store
// keeps, or one that runs out of readable memory before its end, is not a name.
constexpr size_t kLongestVariableName = 1024;

std::optional<std::u16string> ReadGuestName(const CHAR16* name) {
  std::u16string text;
  for (size_t i = 0; i <= kLongestVariableName; ++i) {
    const auto c = ReadGuest<char16_t>(reinterpret_cast<const uint8_t*>(name) + i * sizeof(CHAR16));
    if (!c) {
      return std::nullopt;
    }
    if (*c == 0) {
      return text;
    }
    text.push_back(*c);
  }
  return std::nullopt;
}

std::string Address(const void* address) {
  return fmt::format("0x{:X}", reinterpret_cast<uint64_t>(address));
}

std::string GuidArg(const void* guid) {
  if (guid == nullptr) {
    return "null";
  }
  const auto value = ReadGuest<EFI_GUID>(guid);
  return value ? GuidName(*value) : "unreadable GUID at " + Address(guid);
}

std::string NameArg(const CHAR16* name, const std::optional<std::u16string>& text) {
  if (name == nullptr) {
    return "null";
  }
  return text ? "\"" + WideToUtf8(text->c_str()) + "\"" : "unreadable name at " + Address(name);
}

template <size_t N>
struct FixedName {
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// A boot-service slot this board's core does not provide: it answers EFI_UNSUPPORTED (or
// nothing, for the services without a status) and says so in the trace.
template <FixedName Name, class Fn>
struct Unsupported;

template <FixedName Name, class R, class... Args>
struct Unsupported<Name, R(EFIAPI*)(Args...)> {
  static R EFIAPI Call(Args...) {
    CurrentCore().TraceService(Name.text, "not provided by this core");
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return static_cast<R>(EFI_UNSUPPORTED);
    }
  }
};

#define UNSUPPORTED(table, slot)                                                                   \
  Export<Unsupported<#slot, decltype((table)->slot)>::Call>(&(table)->slot, #slot)

} // namespace

// The variable services behind both the runtime table and the board's SMM variable protocol:
// one implementation, traced and fault-injected under the name the caller reached it by.
EFI_STATUS GetVariableAs(const char* service, const CHAR16* VariableName,
                         const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                         void* Data) {
  FirmwareCore& core = CurrentCore();
  const auto name = ReadGuestName(VariableName);
  const auto guid = ReadGuest<EFI_GUID>(VendorGuid);
  const auto size = ReadGuest<UINTN>(DataSize);
  const std::string args = fmt::format("({}, {}, size {})", NameArg(VariableName, name),
                                       GuidArg(VendorGuid), size.value_or(0));
  if (auto fault = core.Faulted(service, args)) {
    return *fault;
  }
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  UINTN size_out = size.value_or(0);
  // The caller's buffer is *DataSize bytes, all of which the data may fill.
  const bool buffer_ok = Data == nullptr || size_out == 0 || WritableBytes(Data, size_out);
  if (name && guid && size && WritableBytes(DataSize, sizeof(UINTN)) &&
      (Attributes == nullptr || WritableBytes(Attributes, sizeof(UINT32))) && buffer_ok) {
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

EFI_STATUS SetVariableAs(const char* service, const CHAR16* VariableName,
                         const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                         const void* Data) {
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
    const void* data = deleting || !storable ? Data : ReadableBytes(Data, DataSize);
    if (deleting || !storable || data != nullptr) {
      status = core.Variables().Set(name->c_str(), &*guid, Attributes, DataSize, data);
    }
  }
  core.TraceService(service, args + " = " + StatusName(status));
  return status;
}

struct CoreServices {
  // ---- Boot services.

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    void* Interface) {
    FirmwareCore& core = CurrentCore();
    const std::string args =
        fmt::format("({}, {})", GuidArg(Protocol), Interface ? "interface" : "null interface");
    if (auto fault = core.Faulted("InstallProtocolInterface", args)) {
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
    core.TraceService("InstallProtocolInterface", args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          void** Interface) {
    FirmwareCore& core = CurrentCore();
    const std::string args = fmt::format("({})", GuidArg(Protocol));
    if (auto fault = core.Faulted("HandleProtocol", args)) {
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
    core.TraceService("HandleProtocol", args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, void* /*Registration*/,
                                          void** Interface) {
    FirmwareCore& core = CurrentCore();
    const std::string args = fmt::format("({})", GuidArg(Protocol));
    if (auto fault = core.Faulted("LocateProtocol", args)) {
      return *fault;
    }
    EFI_STATUS status;
    const auto guid = ReadGuest<EFI_GUID>(Protocol);
    if (!guid || !WritableBytes(Interface, sizeof(void*))) {
      status = EFI_INVALID_PARAMETER;
    } else {
      void* found = nullptr;
      status = EFI_NOT_FOUND;
      for (const auto& p : core.Protocols()) {
        if (GuidEquals(p.guid, *guid)) {
          found = p.interface;
          status = EFI_SUCCESS;
          break;
        }
      }
      WriteGuest(Interface, found);
    }
    core.TraceService("LocateProtocol", args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    FirmwareCore& core = CurrentCore();
    if (auto fault =
            core.FaultedLazily("Stall", [&] { return fmt::format("({})", Microseconds); })) {
      return *fault;
    }
    core.TraceService("Stall", fmt::format("({})", Microseconds));
    core.clock().AdvanceMicroseconds(Microseconds);
    return EFI_SUCCESS;
  }

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    const EFI_TPL old = tpl;
    tpl = NewTpl;
    return old;
  }

  static void EFIAPI RestoreTPL(EFI_TPL OldTpl) { tpl = OldTpl; }

  // CopyMem and SetMem answer nothing: a range the caller may not read or write is left alone,
  // and a note in the trace says which one it was.
  static void EFIAPI CopyMem(void* Destination, void* Source, UINTN Length) {
    if (Length == 0) {
      return;
    }
    const uint8_t* from = ReadableBytes(Source, Length);
    const bool to = WritableBytes(Destination, Length);
    if (from == nullptr || !to) {
      CurrentCore().Note("CopyMem", fmt::format("({}, {}, {}) not done: the {} lies outside the "
                                                "memory the simulator shares",
                                                Address(Destination), Address(Source), Length,
                                                to ? "source" : "destination"));
      return;
    }
    std::memmove(Destination, from, Length);
  }

  static void EFIAPI SetMem(void* Buffer, UINTN Size, UINT8 Value) {
    if (Size == 0) {
      return;
    }
    if (!WritableBytes(Buffer, Size)) {
      CurrentCore().Note("SetMem", fmt::format("({}, {}, 0x{:02X}) not done: the buffer lies "
                                               "outside the memory the simulator shares",
                                               Address(Buffer), Size, Value));
      return;
    }
    std::memset(Buffer, Value, Size);
  }

  // ---- Runtime services.

  static EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                       UINT32* Attributes, UINTN* DataSize, void* Data) {
    return GetVariableAs("GetVariable", VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  static EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, const void* Data) {
    return SetVariableAs("SetVariable", VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  // ---- Framework SMM base protocol.

  static EFI_STATUS EFIAPI Register(EFI_SMM_BASE_PROTOCOL* /*This*/,
                                    EFI_DEVICE_PATH_PROTOCOL* FilePath, void* SourceBuffer,
                                    UINTN SourceSize, EFI_HANDLE* ImageHandle,
                                    BOOLEAN LegacyIA32Binary) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faulted("Register", {})) {
      return *fault;
    }
    // Only loading from a file is modelled: find the image whose file path this is.
    const LoadedImage* source = nullptr;
    if (FilePath != nullptr) {
      for (const auto& image : core.Images()) {
        if (image->file_path != nullptr && GuestDevicePathEquals(image->file_path, FilePath)) {
          source = image.get();
          break;
        }
      }
    }
    if (source == nullptr || SourceBuffer != nullptr || SourceSize != 0 || LegacyIA32Binary ||
        !WritableBytes(ImageHandle, sizeof(EFI_HANDLE))) {
      const EFI_STATUS status = source == nullptr ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
      core.TraceService("Register", "= " + StatusName(status));
      return status;
    }
    core.TraceService("Register", fmt::format("({}) loads it into SMRAM", source->name));
    LoadedImage& copy = core.LoadFresh(source->name, source->kind, true);
    WriteGuest(ImageHandle, copy.handle);
    core.RunEntry(copy);
    return EFI_SUCCESS;
  }

  // Whether the caller's device path, node by node up to its end node, is `ours`. Each node of
  // the caller's is read only once its header and then its whole length are known to be readable.
  static bool GuestDevicePathEquals(const EFI_DEVICE_PATH_PROTOCOL* ours, const void* theirs) {
    static constexpr unsigned kNodeHeader = 4; // type, subtype, 16-bit length
    const auto* pa = reinterpret_cast<const uint8_t*>(ours);
    const auto* pb = static_cast<const uint8_t*>(theirs);
    for (;;) {
      const uint8_t* header = ReadableBytes(pb, kNodeHeader);
      if (header == nullptr) {
        return false;
      }
      const unsigned la = pa[2] | (pa[3] << 8);
      const unsigned lb = header[2] | (header[3] << 8);
      if (la != lb || la < kNodeHeader) {
        return false;
      }
      const uint8_t* node = ReadableBytes(pb, lb);
      if (node == nullptr || std::memcmp(pa, node, la) != 0) {
        return false;
      }
      if (pa[0] == END_DEVICE_PATH_TYPE && pa[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        return true;
      }
      pa += la;
      pb += lb;
    }
  }

  static EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL* /*This*/, BOOLEAN* InSmmOut) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faulted("InSmm", {})) {
      return *fault;
    }
    if (!WritableBytes(InSmmOut, sizeof(BOOLEAN))) {
      core.TraceService("InSmm", "= EFI_INVALID_PARAMETER");
      return EFI_INVALID_PARAMETER;
    }
    WriteGuest<BOOLEAN>(InSmmOut, core.InSmm() ? TRUE : FALSE);
    core.TraceService("InSmm", core.InSmm() ? "= TRUE" : "= FALSE");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE_PROTOCOL* /*This*/,
                                           EFI_SMM_SYSTEM_TABLE** Smst) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faulted("GetSmstLocation", {})) {
      return *fault;
    }
    EFI_STATUS status;
    if (!WritableBytes(Smst, sizeof(EFI_SMM_SYSTEM_TABLE*))) {
      status = EFI_INVALID_PARAMETER;
    } else if (!core.InSmm()) {
      // The SMM system table is handed out only inside SMM.
      status = EFI_UNSUPPORTED;
    } else {
      WriteGuest(Smst, core.Smst());
      status = EFI_SUCCESS;
    }
    core.TraceService("GetSmstLocation", "= " + StatusName(status));
    return status;
  }

  // ---- SMM CPU I/O: the processor's port and memory accesses made from SMM.

  static unsigned WidthBytes(EFI_SMM_IO_WIDTH Width) {
    switch (Width) {
    case SMM_IO_UINT8:
      return 1;
    case SMM_IO_UINT16:
      return 2;
    case SMM_IO_UINT32:
      return 4;
    case SMM_IO_UINT64:
      return 8;
    }
    return 0;
  }

  static EFI_STATUS SmmIoAccess(const char* service, bool memory, bool write,
                                EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, void* Buffer) {
    FirmwareCore& core = CurrentCore();
    if (auto fault =
            core.FaultedLazily(service, [Address] { return fmt::format("(0x{:X})", Address); })) {
      return *fault;
    }
    const unsigned bytes = WidthBytes(Width);
    // The buffer holds Count units: a count whose length does not fit the address space, or a
    // buffer the caller may not read (a write) or write (a read), is refused whole.
    const bool length_fits = bytes != 0 && Count <= std::numeric_limits<uint64_t>::max() / bytes;
    const uint64_t length = length_fits ? uint64_t{bytes} * Count : 0;
    const bool buffer_ok =
        length_fits && (Count == 0 || (write ? ReadableBytes(Buffer, length) != nullptr
                                             : WritableBytes(Buffer, length)));
    if (bytes == 0 || Buffer == nullptr || !buffer_ok ||
        (!memory && (bytes == 8 || Address > 0xFFFF))) {
      core.TraceService(service, fmt::format("(0x{:X}) = EFI_INVALID_PARAMETER", Address));
      return EFI_INVALID_PARAMETER;
    }
    if (memory && FirmwareCore::Watching()) {
      core.CheckSmmMemory(Address, uint64_t{bytes} * Count, write);
    }
    // A write's units come from the simulator's view of them (flash has its own copy).
    auto* buffer =
        write ? const_cast<uint8_t*>(ReadableBytes(Buffer, length)) : static_cast<uint8_t*>(Buffer);
    for (UINTN i = 0; i < Count; ++i, buffer += bytes) {
      const uint64_t address = Address + (memory ? i * bytes : 0);
      uint64_t value = 0;
      if (write) {
        std::memcpy(&value, buffer, bytes);
        if (memory) {
          core.hw().mmio.Write(address, bytes, value, AccessPath::kSmmIo);
        } else {
          core.hw().ports.Write(static_cast<uint16_t>(address), bytes, static_cast<uint32_t>(value),
                                AccessPath::kSmmIo);
        }
      } else {
        value = memory ? core.hw().mmio.Read(address, bytes, AccessPath::kSmmIo)
                       : core.hw().ports.Read(static_cast<uint16_t>(address), bytes,
                                              AccessPath::kSmmIo);
        std::memcpy(buffer, &value, bytes);
      }
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SmmMemRead(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width,
                                      UINT64 Address, UINTN Count, void* Buffer) {
    return SmmIoAccess("SmmIo.Mem.Read", true, false, Width, Address, Count, Buffer);
  }
  static EFI_STATUS EFIAPI SmmMemWrite(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, void* Buffer) {
    return SmmIoAccess("SmmIo.Mem.Write", true, true, Width, Address, Count, Buffer);
  }
  static EFI_STATUS EFIAPI SmmIoRead(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width,
                                     UINT64 Address, UINTN Count, void* Buffer) {
    return SmmIoAccess("SmmIo.Io.Read", false, false, Width, Address, Count, Buffer);
  }
  static EFI_STATUS EFIAPI SmmIoWrite(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width,
                                      UINT64 Address, UINTN Count, void* Buffer) {
    return SmmIoAccess("SmmIo.Io.Write", false, true, Width, Address, Count, Buffer);
  }

  // ---- S3 boot-script save protocol.

  // The widest unit a boot-script entry records, 8 bytes.
  static constexpr UINT32 kWidestBootScriptWidth = EfiBootScriptWidthUint64;

  static EFI_STATUS EFIAPI BootScriptWrite(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* /*This*/,
                                           UINT16 TableName, UINT16 OpCode, ...) {
    FirmwareCore& core = CurrentCore();
    // A variadic service has no forwarding wrapper in its slot: it reports its own callers.
    if (FirmwareCore::Watching() && core.backend() == Backend::kHost) {
      core.ServiceCalled(reinterpret_cast<const void*>(&BootScriptWrite),
                         reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    }
    if (auto fault = core.Faulted("BootScriptWrite", {})) {
      return *fault;
    }
    BootScriptEntry entry;
    entry.table = TableName;
    entry.opcode = OpCode;
    const LoadedImage* running = core.RunningImage();
    entry.recorder = running ? running->Label() : "board";

    // The protocol declares its last fixed parameter as a 16-bit opcode. In the Microsoft x64
    // convention every argument, fixed or variadic, has its own 8-byte slot, so the variadic
    // arguments start in the slot after it whatever its type.
    __builtin_ms_va_list args;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
    __builtin_ms_va_start(args, OpCode);
#pragma clang diagnostic pop
    EFI_STATUS status = EFI_SUCCESS;
    switch (OpCode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: {
      // (Width, Address, Count, Buffer): only single-unit writes are recorded here.
      entry.width = __builtin_va_arg(args, UINT32);
      entry.address = __builtin_va_arg(args, UINT64);
      const UINTN count = __builtin_va_arg(args, UINTN);
      const void* buffer = __builtin_va_arg(args, void*);
      const uint8_t* value = entry.width <= kWidestBootScriptWidth
                                 ? ReadableBytes(buffer, 1u << entry.width)
                                 : nullptr;
      if (count != 1 || value == nullptr) {
        status = EFI_INVALID_PARAMETER;
        break;
      }
      std::memcpy(&entry.data, value, 1u << entry.width);
      break;
    }
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
      // (Width, Address, Data, DataMask): at replay the location becomes
      // (old AND DataMask) OR Data.
      entry.width = __builtin_va_arg(args, UINT32);
      entry.address = __builtin_va_arg(args, UINT64);
      const void* data = __builtin_va_arg(args, void*);
      const void* mask = __builtin_va_arg(args, void*);
      const bool width_ok = entry.width <= kWidestBootScriptWidth;
      const uint8_t* data_bytes = width_ok ? ReadableBytes(data, 1u << entry.width) : nullptr;
      const uint8_t* mask_bytes = width_ok ? ReadableBytes(mask, 1u << entry.width) : nullptr;
      if (data_bytes == nullptr || mask_bytes == nullptr) {
        status = EFI_INVALID_PARAMETER;
        break;
      }
      std::memcpy(&entry.data, data_bytes, 1u << entry.width);
      std::memcpy(&entry.mask, mask_bytes, 1u << entry.width);
      break;
    }
    default:
      status = EFI_UNSUPPORTED;
      break;
    }
    __builtin_ms_va_end(args);

    if (!EFI_ERROR(status)) {
      core.RecordBootScript(entry);
    }
    core.TraceService("BootScriptWrite",
                      fmt::format("(table {}, opcode {}, width {}, 0x{:X}, data 0x{:X}, mask "
                                  "0x{:X}) = {}",
                                  entry.table, entry.opcode, entry.width, entry.address, entry.data,
                                  entry.mask, StatusName(status)));
    return status;
  }

  // ---- PEI services. The bodies are shared by both widths; the x64 functions here and the IA32
  // ones below only read and write the caller's layouts.

  static EFI_STATUS PeiInstallPpi(const std::vector<PpiListEntry>& list, bool ia32) {
    FirmwareCore& core = CurrentCore();
    const std::string args = !list.empty() && list.front().guid
                                 ? fmt::format("({})", GuidName(*list.front().guid))
                                 : "(null)";
    if (auto fault = core.Faulted("InstallPpi", args)) {
      return *fault;
    }
    const LoadedImage* running = core.RunningImage();
    const EFI_STATUS status = core.InstallPpiList(list, ia32, running ? running->Label() : "board");
    core.TraceService("InstallPpi", args + " = " + StatusName(status));
    return status;
  }

  // `Guid` is the caller's GUID as read, or nothing when it could not be read.
  static EFI_STATUS PeiLocatePpi(const std::optional<EFI_GUID>& Guid, UINTN Instance,
                                 const InstalledPpi** found) {
    FirmwareCore& core = CurrentCore();
    const std::string args =
        fmt::format("({}, instance {})", Guid ? GuidName(*Guid) : "null", Instance);
    if (auto fault = core.Faulted("LocatePpi", args)) {
      return *fault;
    }
    EFI_STATUS status = EFI_NOT_FOUND;
    if (!Guid) {
      status = EFI_INVALID_PARAMETER;
    } else {
      UINTN seen = 0;
      for (const auto& p : core.Ppis()) {
        if (GuidEquals(p.guid, *Guid) && seen++ == Instance) {
          *found = &p;
          status = EFI_SUCCESS;
          break;
        }
      }
    }
    core.TraceService("LocatePpi", args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS PeiCreateHob(UINT16 Type, UINT16 Length, void** Hob) {
    FirmwareCore& core = CurrentCore();
    const std::string args = fmt::format("(type {}, length {})", Type, Length);
    if (auto fault = core.Faulted("CreateHob", args)) {
      return *fault;
    }
    const EFI_STATUS status = core.CreateHob(Type, Length, Hob);
    core.TraceService("CreateHob", args + " = " + StatusName(status));
    return status;
  }

  // The longest PPI list read: a list that runs on past it is never terminated, which the
  // install refuses.
  static constexpr size_t kLongestPpiList = 256;

  static EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES** /*PeiServices*/,
                                      const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
    // Each descriptor and its GUID are read into the simulator's own memory; a descriptor that
    // cannot be read ends the list unterminated, a GUID that cannot be read leaves it null.
    std::vector<EFI_GUID> guids;
    guids.reserve(kLongestPpiList);
    std::vector<PpiListEntry> list;
    for (const EFI_PEI_PPI_DESCRIPTOR* at = PpiList; list.size() < kLongestPpiList; ++at) {
      const auto d = ReadGuest<EFI_PEI_PPI_DESCRIPTOR>(at);
      if (!d) {
        break;
      }
      const auto guid = ReadGuest<EFI_GUID>(d->Guid);
      const EFI_GUID* kept = guid ? &guids.emplace_back(*guid) : nullptr;
      list.push_back(PpiListEntry{reinterpret_cast<uint64_t>(at), d->Flags, kept, d->Ppi});
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0 ||
          (d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || kept == nullptr) {
        break;
      }
    }
    return PeiInstallPpi(list, false);
  }

  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES** /*PeiServices*/, const EFI_GUID* Guid,
                                     UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                     void** Ppi) {
    const InstalledPpi* found = nullptr;
    const EFI_STATUS status = PeiLocatePpi(ReadGuest<EFI_GUID>(Guid), Instance, &found);
    if (found != nullptr) {
      // A cell the caller may not write gets nothing.
      WriteGuest(PpiDescriptor, const_cast<EFI_PEI_PPI_DESCRIPTOR*>(found->descriptor));
      WriteGuest(Ppi, found->ppi);
    }
    return status;
  }

  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES** /*PeiServices*/, UINT16 Type,
                                     UINT16 Length, void** Hob) {
    if (!WritableBytes(Hob, sizeof(void*))) {
      return EFI_INVALID_PARAMETER;
    }
    void* created = nullptr;
    const EFI_STATUS status = PeiCreateHob(Type, Length, &created);
    if (!EFI_ERROR(status)) {
      WriteGuest(Hob, created);
    }
    return status;
  }

  static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES** /*PeiServices*/, void** HobList) {
    FirmwareCore& core = CurrentCore();
    if (!WriteGuest(HobList, core.HobList())) {
      return EFI_INVALID_PARAMETER;
    }
    core.TraceService("GetHobList", "= EFI_SUCCESS");
    return EFI_SUCCESS;
  }

  static inline EFI_TPL tpl = 4; // TPL_APPLICATION
};

// The PEI services as the 32-bit PEI module calls them (cdecl): guest addresses arrive as
// UINT32 and results are 32-bit statuses. Every address the module hands over is checked to lie
// in memory the simulator shares before it is read or written.
struct CoreServicesIa32 {
  // Memory the module may write (the arena, its stack).
  // An IA32 module runs on the real back-end only, so these are the x64 services' checks.
  template <class T>
  static T* At(uint32_t address, size_t size = sizeof(T)) {
    auto* p = reinterpret_cast<T*>(static_cast<uintptr_t>(address));
    return WritableBytes(p, size) ? p : nullptr;
  }
  // Memory the module may only hand over to be read, flash included.
  template <class T>
  static const T* View(uint32_t address, size_t size = sizeof(T)) {
    return reinterpret_cast<const T*>(
        ReadableBytes(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), size));
  }

  // An object the module hands over, copied out of its memory by bytes.
  template <class T>
  static std::optional<T> Read(uint32_t address) {
    const auto* bytes = View<uint8_t>(address, sizeof(T));
    if (bytes == nullptr) {
      return std::nullopt;
    }
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  static void Store(uint32_t address, const void* pointer) {
    if (auto* cell = At<uint32_t>(address)) {
      const auto value = static_cast<uint32_t>(reinterpret_cast<uint64_t>(pointer));
      std::memcpy(cell, &value, sizeof(value));
    }
  }

  static EfiStatusIa32 InstallPpi(uint32_t /*PeiServices*/, uint32_t PpiList) {
    // A list runs until the entry that ends it; one that cannot be read ends the reading and
    // leaves the list unterminated, which the install refuses.
    // Descriptors and GUIDs are copied out by bytes: the module may lay them at any address.
    std::vector<EFI_GUID> guids;
    guids.reserve(CoreServices::kLongestPpiList);
    std::vector<PpiListEntry> list;
    for (uint32_t at = PpiList; list.size() < CoreServices::kLongestPpiList;
         at += sizeof(PpiDescriptorIa32)) {
      const auto d = Read<PpiDescriptorIa32>(at);
      if (!d) {
        break;
      }
      const auto guid = Read<EFI_GUID>(d->Guid);
      list.push_back(PpiListEntry{at, d->Flags, guid ? &guids.emplace_back(*guid) : nullptr,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(d->Ppi))});
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
        break;
      }
    }
    return NarrowStatus(CoreServices::PeiInstallPpi(list, true));
  }

  static EfiStatusIa32 LocatePpi(uint32_t /*PeiServices*/, uint32_t Guid, uint32_t Instance,
                                 uint32_t PpiDescriptor, uint32_t Ppi) {
    const InstalledPpi* found = nullptr;
    const EFI_STATUS status = CoreServices::PeiLocatePpi(Read<EFI_GUID>(Guid), Instance, &found);
    if (found != nullptr) {
      Store(PpiDescriptor, reinterpret_cast<const void*>(uint64_t{found->descriptor_ia32}));
      Store(Ppi, found->ppi);
    }
    return NarrowStatus(status);
  }

  static EfiStatusIa32 CreateHob(uint32_t /*PeiServices*/, uint16_t Type, uint16_t Length,
                                 uint32_t Hob) {
    if (At<uint32_t>(Hob) == nullptr) {
      return NarrowStatus(EFI_INVALID_PARAMETER);
    }
    void* created = nullptr;
    const EFI_STATUS status = CoreServices::PeiCreateHob(Type, Length, &created);
    if (!EFI_ERROR(status)) {
      Store(Hob, created);
    }
    return NarrowStatus(status);
  }

  static EfiStatusIa32 GetHobList(uint32_t /*PeiServices*/, uint32_t HobList) {
    if (At<uint32_t>(HobList) == nullptr) {
      return NarrowStatus(EFI_INVALID_PARAMETER);
    }
    Store(HobList, CurrentCore().HobList());
    CurrentCore().TraceService("GetHobList", "= EFI_SUCCESS");
    return 0;
  }

  static void CopyMem(uint32_t Destination, uint32_t Source, uint32_t Length) {
    auto* to = At<uint8_t>(Destination, Length);
    const auto* from = View<uint8_t>(Source, Length);
    if (to != nullptr && from != nullptr) {
      std::memmove(to, from, Length);
    }
  }

  static void SetMem(uint32_t Buffer, uint32_t Size, uint8_t Value) {
    if (auto* to = At<uint8_t>(Buffer, Size)) {
      std::memset(to, Value, Size);
    }
  }

  // A slot this core does not provide; cdecl leaves the arguments to the caller, so the thunk
  // needs none of them.
  template <FixedName Name>
  static EfiStatusIa32 Unsupported() {
    CurrentCore().TraceService(Name.text, "not provided by this core");
    return NarrowStatus(EFI_UNSUPPORTED);
  }
};

// The services above that a fault knob can make fail, by the name each consults.
constexpr const char* kCoreFaultKnobs[] = {
    "LocateProtocol",  "HandleProtocol", "InstallProtocolInterface",
    "Stall",           "GetVariable",    "SetVariable",
    "Register",        "InSmm",          "GetSmstLocation",
    "InstallPpi",      "LocatePpi",      "CreateHob",
    "BootScriptWrite", "SmmIo.Mem.Read", "SmmIo.Mem.Write",
    "SmmIo.Io.Read",   "SmmIo.Io.Write"};

void FirmwareCore::BuildTables() {
  for (const char* knob : kCoreFaultKnobs) {
    DeclareFaultKnob(knob);
  }
  boot_services_ = arena_.New<EFI_BOOT_SERVICES>();
  EFI_BOOT_SERVICES* bs = boot_services_;
  bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs->Hdr.Revision = 0x00020046;
  bs->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  Export<CoreServices::RaiseTPL>(&bs->RaiseTPL, "RaiseTPL");
  Export<CoreServices::RestoreTPL>(&bs->RestoreTPL, "RestoreTPL");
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
  Export<CoreServices::InstallProtocolInterface>(&bs->InstallProtocolInterface,
                                                 "InstallProtocolInterface");
  UNSUPPORTED(bs, ReinstallProtocolInterface);
  UNSUPPORTED(bs, UninstallProtocolInterface);
  Export<CoreServices::HandleProtocol>(&bs->HandleProtocol, "HandleProtocol");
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
  Export<CoreServices::Stall>(&bs->Stall, "Stall");
  UNSUPPORTED(bs, SetWatchdogTimer);
  UNSUPPORTED(bs, ConnectController);
  UNSUPPORTED(bs, DisconnectController);
  UNSUPPORTED(bs, OpenProtocol);
  UNSUPPORTED(bs, CloseProtocol);
  UNSUPPORTED(bs, OpenProtocolInformation);
  UNSUPPORTED(bs, ProtocolsPerHandle);
  UNSUPPORTED(bs, LocateHandleBuffer);
  Export<CoreServices::LocateProtocol>(&bs->LocateProtocol, "LocateProtocol");
  UNSUPPORTED(bs, CalculateCrc32);
  Export<CoreServices::CopyMem>(&bs->CopyMem, "CopyMem");
  Export<CoreServices::SetMem>(&bs->SetMem, "SetMem");
  UNSUPPORTED(bs, CreateEventEx);

  runtime_services_ = arena_.New<EFI_RUNTIME_SERVICES>();
  EFI_RUNTIME_SERVICES* rt = runtime_services_;
  rt->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt->Hdr.Revision = 0x00020046;
  rt->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  UNSUPPORTED(rt, GetTime);
  UNSUPPORTED(rt, SetTime);
  UNSUPPORTED(rt, GetWakeupTime);
  UNSUPPORTED(rt, SetWakeupTime);
  UNSUPPORTED(rt, SetVirtualAddressMap);
  UNSUPPORTED(rt, ConvertPointer);
  Export<CoreServices::GetVariable>(&rt->GetVariable, "GetVariable");
  UNSUPPORTED(rt, GetNextVariableName);
  Export<CoreServices::SetVariable>(&rt->SetVariable, "SetVariable");
  UNSUPPORTED(rt, GetNextHighMonotonicCount);
  UNSUPPORTED(rt, ResetSystem);
  UNSUPPORTED(rt, UpdateCapsule);
  UNSUPPORTED(rt, QueryCapsuleCapabilities);
  UNSUPPORTED(rt, QueryVariableInfo);

  system_table_ = arena_.New<EFI_SYSTEM_TABLE>();
  system_table_->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_->Hdr.Revision = 0x00020046;
  system_table_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  static const char16_t kVendor[] = u"Board simulator";
  auto* vendor = static_cast<CHAR16*>(arena_.Allocate(sizeof(kVendor), 2));
  std::memcpy(vendor, kVendor, sizeof(kVendor));
  system_table_->FirmwareVendor = vendor;
  system_table_->FirmwareRevision = 1;
  system_table_->RuntimeServices = runtime_services_;
  system_table_->BootServices = boot_services_;

  smm_base_ = arena_.New<EFI_SMM_BASE_PROTOCOL>();
  Export<CoreServices::Register>(&smm_base_->Register, "Register");
  UNSUPPORTED(smm_base_, UnRegister);
  UNSUPPORTED(smm_base_, Communicate);
  UNSUPPORTED(smm_base_, RegisterCallback);
  Export<CoreServices::InSmm>(&smm_base_->InSmm, "InSmm");
  UNSUPPORTED(smm_base_, SmmAllocatePool);
  UNSUPPORTED(smm_base_, SmmFreePool);
  Export<CoreServices::GetSmstLocation>(&smm_base_->GetSmstLocation, "GetSmstLocation");

  // The SMM system table, and everything it points at, lives in SMRAM.
  smst_ = arena_.NewInSmram<EFI_SMM_SYSTEM_TABLE>();
  smst_->Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  auto* smm_vendor = static_cast<CHAR16*>(arena_.AllocateSmram(sizeof(kVendor), 2));
  std::memcpy(smm_vendor, kVendor, sizeof(kVendor));
  smst_->SmmFirmwareVendor = smm_vendor;
  UNSUPPORTED(smst_, SmmInstallConfigurationTable);
  Export<CoreServices::SmmMemRead>(&smst_->SmmIo.Mem.Read, "SmmIo.Mem.Read");
  Export<CoreServices::SmmMemWrite>(&smst_->SmmIo.Mem.Write, "SmmIo.Mem.Write");
  Export<CoreServices::SmmIoRead>(&smst_->SmmIo.Io.Read, "SmmIo.Io.Read");
  Export<CoreServices::SmmIoWrite>(&smst_->SmmIo.Io.Write, "SmmIo.Io.Write");
  UNSUPPORTED(smst_, SmmAllocatePool);
  UNSUPPORTED(smst_, SmmFreePool);
  UNSUPPORTED(smst_, SmmAllocatePages);
  UNSUPPORTED(smst_, SmmFreePages);
  UNSUPPORTED(smst_, SmmStartupThisAp);
  smst_->NumberOfCpus = 1;

  boot_script_ = arena_.New<EFI_BOOT_SCRIPT_SAVE_PROTOCOL>();
  Export<CoreServices::BootScriptWrite>(&boot_script_->Write, "Write");
  UNSUPPORTED(boot_script_, CloseTable);

  pei_services_ = arena_.New<EFI_PEI_SERVICES>();
  pei_services_->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  pei_services_->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  Export<CoreServices::InstallPpi>(&pei_services_->InstallPpi, "InstallPpi");
  UNSUPPORTED(pei_services_, ReInstallPpi);
  Export<CoreServices::LocatePpi>(&pei_services_->LocatePpi, "LocatePpi");
  UNSUPPORTED(pei_services_, NotifyPpi);
  UNSUPPORTED(pei_services_, GetBootMode);
  UNSUPPORTED(pei_services_, SetBootMode);
  Export<CoreServices::GetHobList>(&pei_services_->GetHobList, "GetHobList");
  Export<CoreServices::CreateHob>(&pei_services_->CreateHob, "CreateHob");
  Export<CoreServices::CopyMem>(&pei_services_->CopyMem, "CopyMem");
  Export<CoreServices::SetMem>(&pei_services_->SetMem, "SetMem");
  pei_services_cell_ = static_cast<const EFI_PEI_SERVICES**>(
      arena_.Allocate(sizeof(EFI_PEI_SERVICES*), alignof(EFI_PEI_SERVICES*)));
  *pei_services_cell_ = pei_services_;

  // The same services for a 32-bit PEI module: the table and the cell it is handed.
  pei_services_ia32_ = arena_.New<PeiServicesIa32>();
  PeiServicesIa32* ps = pei_services_ia32_;
  ps->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  ps->Hdr.HeaderSize = sizeof(PeiServicesIa32);
  ExportIa32(&ps->InstallPpi, CoreServicesIa32::InstallPpi, "InstallPpi");
  ExportIa32(&ps->ReInstallPpi, CoreServicesIa32::Unsupported<"ReInstallPpi">, "ReInstallPpi");
  ExportIa32(&ps->LocatePpi, CoreServicesIa32::LocatePpi, "LocatePpi");
  ExportIa32(&ps->NotifyPpi, CoreServicesIa32::Unsupported<"NotifyPpi">, "NotifyPpi");
  ExportIa32(&ps->GetBootMode, CoreServicesIa32::Unsupported<"GetBootMode">, "GetBootMode");
  ExportIa32(&ps->SetBootMode, CoreServicesIa32::Unsupported<"SetBootMode">, "SetBootMode");
  ExportIa32(&ps->GetHobList, CoreServicesIa32::GetHobList, "GetHobList");
  ExportIa32(&ps->CreateHob, CoreServicesIa32::CreateHob, "CreateHob");
  ExportIa32(&ps->CopyMem, CoreServicesIa32::CopyMem, "CopyMem");
  ExportIa32(&ps->SetMem, CoreServicesIa32::SetMem, "SetMem");
  auto* cell = static_cast<uint32_t*>(arena_.Allocate(sizeof(uint32_t), 4));
  *cell = static_cast<uint32_t>(reinterpret_cast<uint64_t>(ps));
  pei_services_ia32_cell_ = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cell));
}

} // namespace sim
