// The service functions behind the tables the core hands out: boot services, runtime services,
// the Framework SMM base protocol and SMM CPU I/O, PEI services and the boot-script recorder.
// Each speaks the firmware calling convention, consults the fault knobs, does the work on the
// model and leaves one trace event.
#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "core/firmware_core.h"
#include "core/names.h"
#include "core/variable_services.h"

namespace sim {
namespace {

// Callers format their arguments before they validate them, so a null GUID has to be printable
// here.
std::string GuidArg(const EFI_GUID* guid) {
  return guid ? GuidName(*guid) : "null";
}

// A string literal carried as a template argument, so that each slot name yields its own function.
// N counts the terminating NUL, which is copied too, so text can be used as a C string.
template <size_t N>
struct FixedName {
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// A boot-service slot this board's core does not provide: it answers EFI_UNSUPPORTED (or
// nothing, for the services without a status) and says so in the trace.
template <FixedName Name, class Fn>
struct Unsupported;

// Takes a slot's function pointer type apart into result and arguments, so Call has exactly the
// signature and calling convention the slot expects. The arguments are left unnamed because none
// is looked at.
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

// The slot's name does double duty: decltype picks the signature from the table member, and #slot
// becomes the name in the trace. A slot whose type changes in the headers therefore needs no
// change here.
#define UNSUPPORTED(table, slot)                                                                   \
  Export<Unsupported<#slot, decltype((table)->slot)>::Call>(&(table)->slot, #slot)

} // namespace

// The variable services behind both the runtime table and the board's SMM variable protocol:
// one implementation, traced and fault-injected under the name the caller reached it by.
EFI_STATUS GetVariableAs(const char* service, const CHAR16* VariableName,
                         const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                         void* Data) {
  FirmwareCore& core = CurrentCore();
  // Built before the lookup because DataSize is both input and output. The trace line below then
  // shows the size the caller offered, followed by the size Get left behind; a null DataSize
  // prints as 0 in both places.
  const std::string args = fmt::format("(\"{}\", {}, size {})", WideToUtf8(VariableName),
                                       GuidArg(VendorGuid), DataSize ? *DataSize : 0);
  // An injected fault returns before the variable store is touched, so the caller's Attributes,
  // DataSize and Data are not written by the lookup.
  if (auto fault = core.Faulted(service, args)) {
    return *fault;
  }
  const EFI_STATUS status =
      core.Variables().Get(VariableName, VendorGuid, Attributes, DataSize, Data);
  core.TraceService(
      service, fmt::format("{} = {}, size {}", args, StatusName(status), DataSize ? *DataSize : 0));
  return status;
}

EFI_STATUS SetVariableAs(const char* service, const CHAR16* VariableName,
                         const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                         const void* Data) {
  FirmwareCore& core = CurrentCore();
  const std::string args =
      fmt::format("(\"{}\", {}, attributes 0x{:X}, size {})", WideToUtf8(VariableName),
                  GuidArg(VendorGuid), Attributes, DataSize);
  // A faulted write ends here with the stored variable unchanged. The caller sees the injected
  // status in place of the one Set would have given.
  if (auto fault = core.Faulted(service, args)) {
    return *fault;
  }
  const EFI_STATUS status =
      core.Variables().Set(VariableName, VendorGuid, Attributes, DataSize, Data);
  core.TraceService(service, args + " = " + StatusName(status));
  return status;
}

// The 64-bit services as static functions, since a table slot holds a bare function pointer with
// no object behind it; each finds the model through CurrentCore(). The usual order is to format
// the arguments, ask for an injected fault, do the work, then trace the result. BuildTables puts
// these functions into the tables, and CoreServicesIa32 reuses the Pei... bodies.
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
    // This status stands when the GUID is null or the interface type is not the native one;
    // Install is not reached in either case. A null Interface is passed on rather than refused
    // here.
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    if (Protocol != nullptr && InterfaceType == EFI_NATIVE_INTERFACE) {
      // The install is credited to the module now running. With no image running, the call comes
      // from the board's own code and is labelled "board".
      const LoadedImage* running = core.RunningImage();
      status = core.Install(Handle, *Protocol, Interface, running ? running->Label() : "board");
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
    // Three outcomes in order: a null argument or an unknown handle is invalid and leaves the
    // output alone, a known handle without the protocol clears the output, and otherwise the
    // interface is returned. The dereferences in the later branches rely on this null test coming
    // first.
    if (Protocol == nullptr || Interface == nullptr || !core.IsHandle(Handle)) {
      // Has decides whether the protocol is present, not the pointer FindOn returns: an interface
      // pointer may itself be null, so null could not be told apart from absence.
      status = EFI_INVALID_PARAMETER;
    } else if (!core.Has(Handle, *Protocol)) {
      *Interface = nullptr;
      status = EFI_UNSUPPORTED;
    } else {
      *Interface = core.FindOn(Handle, *Protocol);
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
    if (Protocol == nullptr || Interface == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      // The first match in the order of Protocols() wins when several handles carry the same GUID.
      // A separate flag records the match because the interface found may be a null pointer, which
      // still counts as success.
      bool found = false;
      for (const auto& p : core.Protocols()) {
        if (GuidEquals(p.guid, *Protocol)) {
          *Interface = p.interface;
          found = true;
          break;
        }
      }
      if (!found) {
        *Interface = nullptr;
      }
      status = found ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    core.TraceService("LocateProtocol", args + " = " + StatusName(status));
    return status;
  }

  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    FirmwareCore& core = CurrentCore();
    // The argument text is passed as a function, so the core can leave it unformatted when no
    // fault needs it.
    if (auto fault =
            core.FaultedLazily("Stall", [&] { return fmt::format("({})", Microseconds); })) {
      return *fault;
    }
    // No real time passes: the delay is added to the simulated clock. The trace event comes first,
    // so it precedes the advance rather than following it.
    core.TraceService("Stall", fmt::format("({})", Microseconds));
    core.clock().AdvanceMicroseconds(Microseconds);
    return EFI_SUCCESS;
  }

  // Only swaps the stored level and hands back the previous one, which the caller is to give to
  // RestoreTPL. From level 4, RaiseTPL(8) returns 4 and RestoreTPL(4) puts it back. The levels are
  // not compared, and nothing is dispatched on a change.
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    const EFI_TPL old = tpl;
    tpl = NewTpl;
    return old;
  }

  static void EFIAPI RestoreTPL(EFI_TPL OldTpl) { tpl = OldTpl; }

  // memmove and not memcpy, because the firmware service allows source and destination to overlap.
  // This function serves the boot services table and the 64-bit PEI table alike.
  static void EFIAPI CopyMem(void* Destination, void* Source, UINTN Length) {
    std::memmove(Destination, Source, Length);
  }

  static void EFIAPI SetMem(void* Buffer, UINTN Size, UINT8 Value) {
    // The firmware passes the size before the value, and memset takes them the other way round.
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
      // The first loaded image with an equal device path is the source. Images without a file path
      // are skipped, because DevicePathEquals reads both of its arguments without a null test.
      for (const auto& image : core.Images()) {
        if (image->file_path != nullptr && DevicePathEquals(image->file_path, FilePath)) {
          source = image.get();
          break;
        }
      }
    }
    if (source == nullptr || SourceBuffer != nullptr || SourceSize != 0 || LegacyIA32Binary ||
        ImageHandle == nullptr) {
      // An unknown path outranks the other refusals: with SourceSize 16, a path that matches no
      // image gives EFI_NOT_FOUND, while one that matches gives EFI_UNSUPPORTED. A null
      // ImageHandle falls under EFI_UNSUPPORTED as well.
      const EFI_STATUS status = source == nullptr ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
      core.TraceService("Register", "= " + StatusName(status));
      return status;
    }
    // Traced before the load and the entry point run, so that the events those two cause come
    // after this line in the trace.
    core.TraceService("Register", fmt::format("({}) loads it into SMRAM", source->name));
    // A second, fresh load of the same module, not a move of the first: the source image stays as
    // it is. The handle is stored before the entry point runs, so it is already in the caller's
    // variable by then.
    LoadedImage& copy = core.LoadFresh(source->name, source->kind, true);
    *ImageHandle = copy.handle;
    core.RunEntry(copy);
    return EFI_SUCCESS;
  }

  // Walks both paths node by node. A node starts with a type byte, a subtype byte and a two-byte
  // little-endian length that covers this header as well. Neither pointer may be null, and equal
  // paths must finish with an end-entire node, the one place where the walk succeeds.
  static bool DevicePathEquals(const EFI_DEVICE_PATH_PROTOCOL* a,
                               const EFI_DEVICE_PATH_PROTOCOL* b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(a);
    const auto* pb = reinterpret_cast<const uint8_t*>(b);
    for (;;) {
      // The low byte comes first: 0x14 followed by 0x01 gives 0x114, or 276 bytes.
      const unsigned la = pa[2] | (pa[3] << 8);
      const unsigned lb = pb[2] | (pb[3] << 8);
      // The lengths are compared first, so memcmp covers the same span in both nodes. A length
      // below 4 is smaller than the header itself, and 0 would keep the loop at the same node for
      // ever.
      if (la != lb || la < 4 || std::memcmp(pa, pb, la) != 0) {
        return false;
      }
      // Looking at one path is enough, as the two nodes have just compared equal. An end node with
      // another subtype, which separates the instances of a path, does not stop the walk.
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
    if (InSmmOut == nullptr) {
      core.TraceService("InSmm", "= EFI_INVALID_PARAMETER");
      return EFI_INVALID_PARAMETER;
    }
    *InSmmOut = core.InSmm() ? TRUE : FALSE;
    core.TraceService("InSmm", core.InSmm() ? "= TRUE" : "= FALSE");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE_PROTOCOL* /*This*/,
                                           EFI_SMM_SYSTEM_TABLE** Smst) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faulted("GetSmstLocation", {})) {
      return *fault;
    }
    // On either refusal the caller's pointer is left untouched, so it must look at the status
    // before using it.
    EFI_STATUS status;
    if (Smst == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (!core.InSmm()) {
      // The SMM system table is handed out only inside SMM.
      status = EFI_UNSUPPORTED;
    } else {
      *Smst = core.Smst();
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
    // Zero marks a width outside the four plain ones, and SmmIoAccess refuses it. Its loop then
    // never runs with a unit size of zero.
    return 0;
  }

  // The one body behind the four SMM CPU I/O services; memory chooses between the address space
  // and the ports, write chooses the direction. Count is in units of Width, not bytes, and a Count
  // of 0 succeeds without an access, though Buffer must still not be null.
  static EFI_STATUS SmmIoAccess(const char* service, bool memory, bool write,
                                EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, void* Buffer) {
    FirmwareCore& core = CurrentCore();
    if (auto fault =
            core.FaultedLazily(service, [Address] { return fmt::format("(0x{:X})", Address); })) {
      return *fault;
    }
    const unsigned bytes = WidthBytes(Width);
    // x86 ports are numbered up to 0xFFFF and are accessed 1, 2 or 4 bytes at a time, so ports
    // refuse a width of 8 and higher addresses. This also keeps the casts to 16 and 32 bits below
    // from cutting off a starting address or a value.
    if (bytes == 0 || Buffer == nullptr || (!memory && (bytes == 8 || Address > 0xFFFF))) {
      core.TraceService(service, fmt::format("(0x{:X}) = EFI_INVALID_PARAMETER", Address));
      return EFI_INVALID_PARAMETER;
    }
    // The whole range is checked once, before the first unit is accessed: 3 units of 4 bytes are
    // checked as 12 bytes from Address.
    if (memory && FirmwareCore::Watching()) {
      core.CheckSmmMemory(Address, uint64_t{bytes} * Count, write);
    }
    auto* buffer = static_cast<uint8_t*>(Buffer);
    for (UINTN i = 0; i < Count; ++i, buffer += bytes) {
      // Memory steps by the width, whereas a port is hit again and again, as with a data port. For
      // 3 units of 2 bytes at 0x1000, memory uses 0x1000, 0x1002 and 0x1004 and the port form uses
      // 0x1000 three times. The buffer advances in both.
      const uint64_t address = Address + (memory ? i * bytes : 0);
      // Zeroed for every unit, because a write narrower than 8 bytes fills just the low bytes of
      // value and the rest must not hold leftovers.
      uint64_t value = 0;
      if (write) {
        std::memcpy(&value, buffer, bytes);
        if (memory) {
          // The access path tells the hardware model that the access came through this service and
          // not directly from the module's own code.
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
    // No service event is traced here on success; the refusal above is the case that traces one.
    return EFI_SUCCESS;
  }

  // In this wrapper and the next three the flags are memory and then write. The name is the one
  // under which faults are looked up, and it matches the name its slot is given in BuildTables.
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

  static EFI_STATUS EFIAPI BootScriptWrite(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* /*This*/,
                                           UINT16 TableName, UINT16 OpCode, ...) {
    FirmwareCore& core = CurrentCore();
    // A variadic service has no forwarding wrapper in its slot: it reports its own callers.
    if (FirmwareCore::Watching() && core.backend() == Backend::kHost) {
      // This has to be called from this function itself: __builtin_return_address(0) is the
      // address in the module that called the service, and inside a helper it would be an address
      // in here.
      core.ServiceCalled(reinterpret_cast<const void*>(&BootScriptWrite),
                         reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    }
    if (auto fault = core.Faulted("BootScriptWrite", {})) {
      return *fault;
    }
    BootScriptEntry entry;
    entry.table = TableName;
    entry.opcode = OpCode;
    // The entry remembers who recorded it, with the same "board" fallback as the install services.
    const LoadedImage* running = core.RunningImage();
    entry.recorder = running ? running->Label() : "board";

    // The protocol declares its last fixed parameter as a 16-bit opcode. In the Microsoft x64
    // convention every argument, fixed or variadic, has its own 8-byte slot, so the variadic
    // arguments start in the slot after it whatever its type.
    __builtin_ms_va_list args;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
    // The ms form of va_start matches the caller's convention; the ordinary one would look for the
    // arguments where Linux code passes them. The warning silenced around it concerns a last fixed
    // parameter narrower than int.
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
      // The width is a power of two: 0 to 3 stand for 1, 2, 4 and 8 bytes. A larger one is refused
      // before it can set the size of the memcpy below.
      if (count != 1 || buffer == nullptr || entry.width > 3) {
        status = EFI_INVALID_PARAMETER;
        break;
      }
      // The value is copied now rather than its address kept, as the caller may reuse its buffer
      // after the call. Width 2 copies 1 << 2 = 4 bytes.
      std::memcpy(&entry.data, buffer, 1u << entry.width);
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
      if (data == nullptr || mask == nullptr || entry.width > 3) {
        status = EFI_INVALID_PARAMETER;
        break;
      }
      std::memcpy(&entry.data, data, 1u << entry.width);
      std::memcpy(&entry.mask, mask, 1u << entry.width);
      break;
    }
    default:
      // The layout of the variadic arguments depends on the opcode, so for an opcode not listed
      // above none of them is read.
      status = EFI_UNSUPPORTED;
      break;
    }
    // The cases leave by break and not by return, so that every started argument list is ended
    // here.
    __builtin_ms_va_end(args);

    // Refused entries stay out of the script but still show up in the trace with their status.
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
    // The label names the first PPI alone, even when the list holds several. An empty list, or a
    // first entry without a GUID, is shown as "(null)".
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

  // Sets *found on success and otherwise leaves it alone, so callers start it at null and test it
  // afterwards. It points into the core's own list of PPIs, and the callers copy out what they
  // need at once.
  static EFI_STATUS PeiLocatePpi(const EFI_GUID* Guid, UINTN Instance, const InstalledPpi** found) {
    FirmwareCore& core = CurrentCore();
    const std::string args = fmt::format("({}, instance {})", GuidArg(Guid), Instance);
    if (auto fault = core.Faulted("LocatePpi", args)) {
      return *fault;
    }
    EFI_STATUS status = EFI_NOT_FOUND;
    if (Guid == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      UINTN seen = 0;
      for (const auto& p : core.Ppis()) {
        // Instance counts from 0 among the PPIs with this GUID. The order of the two tests
        // matters, since seen must grow on a GUID match alone: with PPIs A, B, A, instance 1 of A
        // is the third entry.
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

  static EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES** /*PeiServices*/,
                                      const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
    std::vector<PpiListEntry> list;
    // The descriptors lie one after another in the module's memory, and the terminate flag marks
    // the last one. A null PpiList gives an empty list, since d is null before the first step.
    for (const EFI_PEI_PPI_DESCRIPTOR* d = PpiList; d != nullptr; ++d) {
      list.push_back(PpiListEntry{reinterpret_cast<uint64_t>(d), d->Flags, d->Guid, d->Ppi});
      // The walk also stops at an entry without the PPI flag or without a GUID, because what
      // follows it may not be a descriptor. That entry is already in the list, so the install gets
      // to see it.
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0 ||
          (d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
        break;
      }
    }
    return PeiInstallPpi(list, false);
  }

  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES** /*PeiServices*/, const EFI_GUID* Guid,
                                     UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                     void** Ppi) {
    const InstalledPpi* found = nullptr;
    const EFI_STATUS status = PeiLocatePpi(Guid, Instance, &found);
    // Stays null after an injected fault, a null GUID or a missing PPI, and then neither output is
    // written. Each output is optional for the caller.
    if (found != nullptr) {
      if (PpiDescriptor != nullptr) {
        *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(found->descriptor);
      }
      if (Ppi != nullptr) {
        *Ppi = found->ppi;
      }
    }
    return status;
  }

  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES** /*PeiServices*/, UINT16 Type,
                                     UINT16 Length, void** Hob) {
    return PeiCreateHob(Type, Length, Hob);
  }

  static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES** /*PeiServices*/, void** HobList) {
    FirmwareCore& core = CurrentCore();
    if (HobList == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *HobList = core.HobList();
    core.TraceService("GetHobList", "= EFI_SUCCESS");
    return EFI_SUCCESS;
  }

  // The current task priority level, static because the services have no object to keep it in.
  // RaiseTPL and RestoreTPL are its users.
  static inline EFI_TPL tpl = 4; // TPL_APPLICATION
};

// The PEI services as the 32-bit PEI module calls them (cdecl): guest addresses arrive as
// UINT32 and results are 32-bit statuses. Every address the module hands over is checked to lie
// in memory the simulator shares before it is read or written.
struct CoreServicesIa32 {
  // Memory the module may write (the arena, its stack).
  template <class T>
  static T* At(uint32_t address, size_t size = sizeof(T)) {
    // Gives null for address 0, for a range the module does not share and when there is no CPU
    // model. Otherwise the guest address is used as the host pointer unchanged, so shared memory
    // has to be mapped at the same address on both sides. Callers test for null before they touch
    // the memory.
    Cpu* cpu = CurrentCore().cpu();
    return address != 0 && cpu != nullptr && cpu->Shared(address, size)
               ? reinterpret_cast<T*>(static_cast<uintptr_t>(address))
               : nullptr;
  }
  // Memory the module may only hand over to be read, flash included.
  template <class T>
  static const T* View(uint32_t address, size_t size = sizeof(T)) {
    // The CPU model is asked for the host pointer here, where At reuses the guest address. The
    // result is const, as the memory behind it may be flash.
    Cpu* cpu = CurrentCore().cpu();
    return address != 0 && cpu != nullptr ? reinterpret_cast<const T*>(cpu->HostView(address, size))
                                          : nullptr;
  }

  // Writes one 32-bit pointer into the module's memory. A null or unshared address is skipped
  // without a word, which is what makes the outputs of LocatePpi optional; services that must
  // report a bad address test it beforehand.
  static void Store(uint32_t address, const void* pointer) {
    if (auto* cell = At<uint32_t>(address)) {
      // Keeps the low 32 bits, so what is handed to a 32-bit module has to lie below 4 GiB. The
      // memcpy after it does not depend on the module having aligned the cell.
      const auto value = static_cast<uint32_t>(reinterpret_cast<uint64_t>(pointer));
      std::memcpy(cell, &value, sizeof(value));
    }
  }

  static EfiStatusIa32 InstallPpi(uint32_t /*PeiServices*/, uint32_t PpiList) {
    // A list runs until the entry that ends it; one that cannot be read ends the reading and
    // leaves the list unterminated, which the install refuses.
    static constexpr size_t kLongestList = 256;
    std::vector<PpiListEntry> list;
    // The cap bounds a list whose end mark is missing: after 256 entries the reading stops, with
    // the last one unterminated. Each descriptor is viewed separately, so the list may run up to
    // the edge of readable memory.
    for (uint32_t at = PpiList; list.size() < kLongestList; at += sizeof(PpiDescriptorIa32)) {
      const auto* d = View<PpiDescriptorIa32>(at);
      if (d == nullptr) {
        break;
      }
      // The GUID is resolved to a host pointer because the install compares its contents, and an
      // unreadable one becomes null. The interface is passed on as the bare guest address, since
      // nothing here reads through it.
      list.push_back(PpiListEntry{at, d->Flags, View<EFI_GUID>(d->Guid),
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
    const EFI_STATUS status = CoreServices::PeiLocatePpi(View<EFI_GUID>(Guid), Instance, &found);
    if (found != nullptr) {
      // The descriptor is already a 32-bit guest address; it is widened to a pointer just to fit
      // Store, which narrows it back to the same value.
      Store(PpiDescriptor, reinterpret_cast<const void*>(uint64_t{found->descriptor_ia32}));
      Store(Ppi, found->ppi);
    }
    return NarrowStatus(status);
  }

  static EfiStatusIa32 CreateHob(uint32_t /*PeiServices*/, uint16_t Type, uint16_t Length,
                                 uint32_t Hob) {
    // Tested before anything is created, so that no HOB is added to the list whose address could
    // not be given back.
    if (At<uint32_t>(Hob) == nullptr) {
      return NarrowStatus(EFI_INVALID_PARAMETER);
    }
    // A host pointer takes 8 bytes and the module's cell has 4, so the core writes to this local
    // and Store passes on the narrowed value. Giving the core the cell itself would overwrite the
    // 4 bytes after it.
    void* created = nullptr;
    const EFI_STATUS status = CoreServices::PeiCreateHob(Type, Length, &created);
    if (!EFI_ERROR(status)) {
      Store(Hob, created);
    }
    return NarrowStatus(status);
  }

  static EfiStatusIa32 GetHobList(uint32_t /*PeiServices*/, uint32_t HobList) {
    // Store would skip a bad address silently, so it is tested here to give the module a status it
    // can see.
    if (At<uint32_t>(HobList) == nullptr) {
      return NarrowStatus(EFI_INVALID_PARAMETER);
    }
    Store(HobList, CurrentCore().HobList());
    CurrentCore().TraceService("GetHobList", "= EFI_SUCCESS");
    return 0;
  }

  // Copies everything or nothing: if either range fails its test, no byte moves, and the service
  // has no status to report that with. The source may lie in flash, hence View, while the
  // destination has to be writable memory.
  static void CopyMem(uint32_t Destination, uint32_t Source, uint32_t Length) {
    auto* to = At<uint8_t>(Destination, Length);
    const auto* from = View<uint8_t>(Source, Length);
    if (to != nullptr && from != nullptr) {
      std::memmove(to, from, Length);
    }
  }

  // The whole range from Buffer for Size bytes must be shared memory; otherwise nothing is filled.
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
    // A 64-bit EFI error is marked in bit 63 and a 32-bit one in bit 31. A plain cast would drop
    // the mark, so the status goes through NarrowStatus.
    return NarrowStatus(EFI_UNSUPPORTED);
  }
};

// Lays out the tables that modules are handed, in the arena or in SMRAM, and fills their slots. A
// service goes in through Export; a slot marked UNSUPPORTED gets a function that traces the call
// and answers, so a module that uses it leaves a named event and does not jump through an empty
// pointer. The boot and runtime tables come before the system table, which points at both.
void FirmwareCore::BuildTables() {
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
  // The name is copied into the arena so that the module finds it in simulated memory. sizeof
  // counts bytes and includes the terminator: 15 characters and a NUL make 32 bytes, aligned to 2
  // for CHAR16.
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
  // A second copy of the name, because the first one lies outside SMRAM.
  auto* smm_vendor = static_cast<CHAR16*>(arena_.AllocateSmram(sizeof(kVendor), 2));
  std::memcpy(smm_vendor, kVendor, sizeof(kVendor));
  smst_->SmmFirmwareVendor = smm_vendor;
  UNSUPPORTED(smst_, SmmInstallConfigurationTable);
  // These four slots sit in nested structures, so their names are spelt out, the same as the
  // strings SmmIoAccess is given.
  Export<CoreServices::SmmMemRead>(&smst_->SmmIo.Mem.Read, "SmmIo.Mem.Read");
  Export<CoreServices::SmmMemWrite>(&smst_->SmmIo.Mem.Write, "SmmIo.Mem.Write");
  Export<CoreServices::SmmIoRead>(&smst_->SmmIo.Io.Read, "SmmIo.Io.Read");
  Export<CoreServices::SmmIoWrite>(&smst_->SmmIo.Io.Write, "SmmIo.Io.Write");
  UNSUPPORTED(smst_, SmmAllocatePool);
  UNSUPPORTED(smst_, SmmFreePool);
  UNSUPPORTED(smst_, SmmAllocatePages);
  UNSUPPORTED(smst_, SmmFreePages);
  UNSUPPORTED(smst_, SmmStartupThisAp);
  // One processor is modelled, so there is no other on which SmmStartupThisAp could start work.
  smst_->NumberOfCpus = 1;

  boot_script_ = arena_.New<EFI_BOOT_SCRIPT_SAVE_PROTOCOL>();
  // The slot is called Write, but the service traces and looks up its faults as "BootScriptWrite".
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
  // The PEI and boot services declare these two alike, so the same functions fill both tables.
  Export<CoreServices::CopyMem>(&pei_services_->CopyMem, "CopyMem");
  Export<CoreServices::SetMem>(&pei_services_->SetMem, "SetMem");
  // PEI services take a pointer to the table pointer as their first argument. That needs a cell in
  // memory holding the table's address, and the cell has to live as long as the table does, so it
  // comes from the arena too.
  pei_services_cell_ = static_cast<const EFI_PEI_SERVICES**>(
      arena_.Allocate(sizeof(EFI_PEI_SERVICES*), alignof(EFI_PEI_SERVICES*)));
  *pei_services_cell_ = pei_services_;

  // The same services for a 32-bit PEI module: the table and the cell it is handed.
  pei_services_ia32_ = arena_.New<PeiServicesIa32>();
  PeiServicesIa32* ps = pei_services_ia32_;
  ps->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  ps->Hdr.HeaderSize = sizeof(PeiServicesIa32);
  // The 32-bit slots go through ExportIa32, which takes the function as an ordinary argument. The
  // names match those of the 64-bit table, so traces read the same for either width.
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
  // The 32-bit counterpart of the cell above: 4 bytes that hold the table's address. The module is
  // handed the cell's own address, so both have to fit in 32 bits for these casts to keep them
  // whole.
  auto* cell = static_cast<uint32_t*>(arena_.Allocate(sizeof(uint32_t), 4));
  *cell = static_cast<uint32_t>(reinterpret_cast<uint64_t>(ps));
  pei_services_ia32_cell_ = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cell));
}

} // namespace sim
