// The firmware core as the modules meet it: the EFI system table with boot and runtime services,
// a handle database, the variable store, the Framework SMM base protocol and SMM system table,
// PEI services with a PPI database and a HOB list, the S3 boot-script recorder and an image
// loader for host images.
//
// The service tables live in the arena and point at functions of the simulator that speak the
// firmware calling convention. Those functions find the core through CurrentCore(): one board
// runs at a time, on one thread, as on the real machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "sim/base/arena.h"
#include "sim/base/clock.h"
#include "sim/base/trace.h"
#include "sim/cpu/call_outcome.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/guest_abi.h"
#include "sim/cpu/host_image.h"
#include "sim/cpu/module_image.h"
#include "sim/firmware/image_kind.h"
#include "sim/firmware/pei_ia32.h"
#include "sim/firmware/variable_store.h"
#include "sim/hw/hardware.h"
#include "uefi/pei.h"
#include "uefi/uefi.h"

namespace sim {

struct LoadedImage {
  std::string name; // "LanSleepSmm"
  ImageKind kind = ImageKind::kDxeDriver;
  bool smram = false; // the copy the SMM core loaded into SMRAM
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* file_path = nullptr;
  std::unique_ptr<ModuleImage> image;
  bool entry_ran = false;
  EFI_STATUS entry_status = EFI_SUCCESS; // EFI_ABORTED when the entry faulted or hung
  CallOutcome entry_outcome;             // how the entry ended, with its instruction count
  uint64_t entry_start_ns = 0;
  uint64_t entry_end_ns = 0;
  size_t entry_first_event = 0; // trace range of the entry
  size_t entry_last_event = 0;

  std::string label; // "LanSleepSmm" or "LanSleepSmm (SMRAM)"

  const std::string& Label() const { return label; }
};

struct InstalledProtocol {
  EFI_GUID guid{};
  void* interface = nullptr;
  EFI_HANDLE handle = nullptr;
  std::string installer; // image label, or "board"
};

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

// One entry the S3 boot script recorded, decoded.
struct BootScriptEntry {
  uint16_t table = 0;
  uint16_t opcode = 0;
  uint32_t width = 0; // EFI_BOOT_SCRIPT_WIDTH
  uint64_t address = 0;
  uint64_t data = 0; // value, or OR data
  uint64_t mask = 0; // AND mask for read-modify-write entries
  std::string recorder;
};

// A service that a fault knob makes fail: after `skip` calls succeed, the next `times` calls
// (all when negative) return `status` without doing anything.
struct ServiceFault {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  unsigned skip = 0;
  int times = -1;
  unsigned calls = 0;
};

// A call-out: SMM code reaching outside SMRAM. Boot services are gone once the OS runs and the
// memory outside SMRAM is the OS's to change, so each of these is code or data that something
// less trusted than SMM can replace under a handler.
enum class CallOutKind {
  kBootService, // an EFI_BOOT_SERVICES function called from SMM
  kCall,        // a function outside SMRAM called through a pointer (a protocol not in SMRAM)
  kFetch,       // real images: an instruction fetched outside SMRAM
  kData,        // a data access outside SMRAM and the board's device ranges
};

struct CallOut {
  uint64_t time_ns = 0;
  CallOutKind kind = CallOutKind::kCall;
  std::string caller;     // the image whose code made it ("LanSleepSmm (SMRAM)"), or "SMM core"
  uint64_t caller_pc = 0; // real images: the instruction that made it
  std::string caller_at;  // that instruction as the CPU names it: "LanSleepSmm (SMRAM)+0x1A2"
  uint64_t target = 0;    // the address reached (host images: data addresses only)
  // What was reached: "BOARD_SIGNAL_PROTOCOL.SetBoardSignal", "EFI_BOOT_SERVICES.LocateProtocol",
  // "CardReaderDxe+0x40", "memory write at 0x103418 (4 bytes)".
  std::string target_name;
  bool in_entry = false; // made by an SMRAM image's entry rather than in an SMI

  // "BOARD_SIGNAL_PROTOCOL.SetBoardSignal outside SMRAM".
  std::string What() const;
};

// A service slot on the host back-end holds this wrapper of the service: while the core watches
// SMM code, it tells the core which service a module called, and from where. A variadic service
// cannot be forwarded and checks for itself.
template <auto Service, class Fn = decltype(Service)>
struct ServiceGuard {
  static constexpr Fn kSlot = Service;
};

class FirmwareCore {
public:
  FirmwareCore(Arena& arena, Trace& trace, VirtualClock& clock, Hardware& hw);
  ~FirmwareCore();
  FirmwareCore(const FirmwareCore&) = delete;
  FirmwareCore& operator=(const FirmwareCore&) = delete;

  Arena& arena() { return arena_; }
  Trace& trace() { return trace_; }
  VirtualClock& clock() { return clock_; }
  Hardware& hw() { return hw_; }

  EFI_SYSTEM_TABLE* SystemTable() const { return system_table_; }
  EFI_BOOT_SERVICES* BootServices() const { return boot_services_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() const { return runtime_services_; }
  EFI_SMM_BASE_PROTOCOL* SmmBase() const { return smm_base_; }
  EFI_SMM_SYSTEM_TABLE* Smst() const { return smst_; }
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* BootScriptSave() const { return boot_script_; }
  const EFI_PEI_SERVICES** PeiServices() const { return pei_services_cell_; }

  // ---- Handle database.
  EFI_HANDLE NewHandle();
  bool IsHandle(EFI_HANDLE handle) const;
  // InstallProtocolInterface as the boot service does it, untraced (board producers use it).
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface,
                     const std::string& installer);
  // Fault knob: removes every instance of a protocol. Returns whether one was installed.
  bool Uninstall(const EFI_GUID& guid);
  void* Find(const EFI_GUID& guid) const;
  void* FindOn(EFI_HANDLE handle, const EFI_GUID& guid) const;
  bool Has(EFI_HANDLE handle, const EFI_GUID& guid) const;
  const std::vector<InstalledProtocol>& Protocols() const { return protocols_; }

  // ---- Variables.
  VariableStore& Variables() { return variables_; }

  // ---- Images. Host images are found as <image_dir>/<name>.so; real images as
  // <firmware_dir>/X64/<name>.efi, and the PEI module in <firmware_dir>/platform-modules.fv,
  // which the real back-end maps read-only at its flash address.
  void SetImageDirectory(std::string dir) { image_dir_ = std::move(dir); }
  const std::string& ImageDirectory() const { return image_dir_; }
  bool ImageExists(const std::string& name) const;
  // Switches the board to the real images, before any module runs: every service and board
  // protocol slot becomes a thunk address, and the firmware volume is mapped into flash.
  void UseRealImages(const std::string& firmware_dir, uint64_t flash_base = kFlashBase);
  Backend backend() const { return backend_; }
  const std::string& FirmwareDirectory() const { return firmware_dir_; }
  Cpu* cpu() const { return cpu_.get(); }
  static constexpr uint64_t kFlashBase = PLATFORM_FV_BASE;

  // ---- Calls into module code, on either back-end: `fn` is a function pointer taken from a
  // module's interface (a host function, or on the real back-end a guest address). A pointer
  // argument to memory the guest cannot see is copied to the guest stack for the call and back
  // after it. The result is in the outcome's value.
  template <class R, class... P, class... A>
  CallOutcome Call(R(EFIAPI* fn)(P...), A... args);
  // Loads a fresh copy of a boot-time image (DXE or SMM driver) and starts it, as the DXE
  // dispatcher does. An SMM driver's boot-time run loads its SMRAM copy through Register.
  LoadedImage& DispatchDriver(const std::string& name, ImageKind kind);
  // Loads and runs a PEI module with the PEI services.
  LoadedImage& DispatchPeim(const std::string& name);
  const std::vector<std::unique_ptr<LoadedImage>>& Images() const { return images_; }
  LoadedImage* FindImage(const std::string& name, bool smram) const;
  // The image whose code is running now (entry point or a call the board made into it).
  const LoadedImage* RunningImage() const { return running_.empty() ? nullptr : running_.back(); }

  // ---- SMM. The processor is in SMM while an SMRAM image's entry runs and while the board
  // raises an SMI; InSmm answers that.
  bool InSmm() const { return in_smm_; }
  // Runs fn inside an SMI: SMM code outside this system calling the modules' SMM services.
  void Smi(const std::string& what, const std::function<void()>& fn);

  // ---- SMRAM: the top of the arena (the SMRAM copies of real images, the SMST, the SMM stacks,
  // the board protocols produced in SMRAM) and, on the host back-end, the SMRAM copies' own
  // ranges as the loader placed them.
  bool InSmram(uint64_t address, uint64_t size = 1) const;
  // Moves an interface into SMRAM, with the service slots in it; returns where it is now.
  void* MoveToSmram(const void* interface, size_t size);
  void MoveSmmBaseToSmram();
  void MoveBootScriptSaveToSmram();

  // ---- Call-outs: what SMM code did outside SMRAM during SMIs, in order; each is in the trace
  // too, as a "call-out" note. One call-out per site and target per SMI. With
  // ReportEntryCallOuts, the SMRAM images' entries are watched as well.
  const std::vector<CallOut>& CallOuts() const { return call_outs_; }
  void ReportEntryCallOuts(bool on) { entry_call_outs_ = on; }
  // Called by the host back-end's service slots while the core watches.
  static bool Watching() { return watching_; }
  void ServiceCalled(const void* service, uint64_t return_address);
  // A memory access SMM code has the SMM CPU I/O make for it.
  void CheckSmmMemory(uint64_t address, uint64_t size, bool write);

  // ---- PEI.
  const std::vector<InstalledPpi>& Ppis() const { return ppis_; }
  // Validates the whole list, then installs it; the descriptors are of the installer's width.
  EFI_STATUS InstallPpiList(const std::vector<PpiListEntry>& list, bool ia32,
                            const std::string& installer);
  void* FindPpi(const EFI_GUID& guid, unsigned instance = 0) const;
  bool UninstallPpi(const EFI_GUID& guid); // fault knob
  // The HOB list: a hand-off information table first, the end-of-list HOB last.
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

  // ---- S3 boot script.
  const std::vector<BootScriptEntry>& BootScript() const { return boot_script_entries_; }
  void RecordBootScript(BootScriptEntry entry) { boot_script_entries_.push_back(entry); }

  // ---- Service slots. Every slot of a table or interface the board hands the modules is filled
  // through Export, so that on the real back-end it holds a thunk that reads the call's
  // arguments by the x64 convention and runs the same service.
  template <auto Service>
  void Export(decltype(Service)* slot, const char* name) {
    using Fn = decltype(Service);
    *slot = ServiceGuard<Service>::kSlot;
    AddExport({slot, reinterpret_cast<void*>(Service), &X64Thunk<Fn>::Invoke, CpuMode::kX64, name});
  }
  // A slot of an IA32 table: only ever a thunk, filled once the real back-end is in use.
  template <class Fn>
  void ExportIa32(uint32_t* slot, Fn service, const char* name) {
    AddExport(
        {slot, reinterpret_cast<void*>(service), &Ia32Thunk<Fn>::Invoke, CpuMode::kIa32, name});
  }

  // The board's own PPI, installed for PEI modules of either width.
  void InstallBoardPpi(const EFI_GUID& guid, void* ppi);
  // The PEI services as an IA32 module sees them: the table, and the cell pointing at it.
  uint32_t PeiServicesIa32Cell() const { return pei_services_ia32_cell_; }

  // ---- Fault knobs on services, by name. The core's own: "LocateProtocol", "HandleProtocol",
  // "InstallProtocolInterface", "Stall", "GetVariable", "SetVariable", "Register", "InSmm",
  // "GetSmstLocation", "InstallPpi", "LocatePpi", "CreateHob", "BootScriptWrite" and the SMM CPU
  // I/O's "SmmIo.Mem.Read", "SmmIo.Mem.Write", "SmmIo.Io.Read", "SmmIo.Io.Write"; a producer of
  // another service declares its own knob. Failing a knob nobody declared throws
  // std::invalid_argument naming the known ones: a misspelt knob would inject nothing.
  void DeclareFaultKnob(std::string_view service) { fault_knobs_.emplace(service); }
  const std::set<std::string, std::less<>>& FaultKnobs() const { return fault_knobs_; }
  void FailService(const std::string& service, EFI_STATUS status, unsigned skip = 0,
                   int times = -1);
  void ClearFaults() { faults_.clear(); }
  // Consulted by each service at its start: the status to fail with, if a fault applies now.
  std::optional<EFI_STATUS> InjectedFault(const std::string& service);
  // The same, and when a fault applies, the call is traced with its arguments as failed.
  std::optional<EFI_STATUS> Faulted(const std::string& service, const std::string& args);
  // The same for a service called on every access (the SMM CPU I/O interface): the arguments are
  // put into words only when a fault is registered for it.
  template <class DescribeArgs>
  std::optional<EFI_STATUS> FaultedLazily(const char* service, DescribeArgs describe_args) {
    if (faults_.empty()) {
      return std::nullopt;
    }
    return Faulted(service, describe_args());
  }

  // Records a service call in the trace.
  void TraceService(std::string_view service, std::string_view detail);
  void Note(const std::string& what, const std::string& detail = {});

private:
  friend struct CoreServices;
  friend struct CoreServicesIa32;

  struct ExportedSlot {
    void* slot;
    void* service;
    ThunkInvoker invoke;
    CpuMode mode;
    const char* name;
    uint64_t thunk = 0; // real back-end
  };
  void AddExport(const ExportedSlot& slot);
  uint64_t Patch(const ExportedSlot& slot);

  void SetSmm(bool in_smm);
  void OnSmmEvent(const Cpu::SmmEvent& event);
  // A service reached from SMM through its slot: a call-out unless the slot lies in SMRAM.
  void CheckService(const ExportedSlot& slot, uint64_t caller);
  // The SMM core calling into module code on the host back-end.
  void CheckHostCall(uint64_t function);
  std::string ServiceTarget(const ExportedSlot& slot) const;
  const LoadedImage* ImageAt(uint64_t address) const;
  void ReportCallOut(CallOutKind kind, uint64_t caller, uint64_t target, std::string target_name);
  // The real back-end's half of Call: the function at a guest address, with raw arguments.
  CallOutcome CallReal(CpuMode mode, uint64_t function, const std::vector<uint64_t>& args);
  template <class P>
  static uint64_t Marshal(Cpu& cpu, P value, std::vector<std::function<void()>>& copy_back);

  LoadedImage& LoadFresh(const std::string& name, ImageKind kind, bool smram);
  EFI_STATUS RunEntry(LoadedImage& image);
  EFI_DEVICE_PATH_PROTOCOL* MakeFilePath(const std::string& name);
  void BuildTables();
  void BuildPei();

  Arena& arena_;
  Trace& trace_;
  VirtualClock& clock_;
  Hardware& hw_;
  HostPortBinding host_ports_; // the host images' port instructions reach hw_.ports

  EFI_SYSTEM_TABLE* system_table_ = nullptr;
  EFI_BOOT_SERVICES* boot_services_ = nullptr;
  EFI_RUNTIME_SERVICES* runtime_services_ = nullptr;
  EFI_SMM_BASE_PROTOCOL* smm_base_ = nullptr;
  EFI_SMM_SYSTEM_TABLE* smst_ = nullptr;
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* boot_script_ = nullptr;
  EFI_PEI_SERVICES* pei_services_ = nullptr;
  const EFI_PEI_SERVICES** pei_services_cell_ = nullptr;
  PeiServicesIa32* pei_services_ia32_ = nullptr;
  uint32_t pei_services_ia32_cell_ = 0;

  std::vector<void*> handles_;
  std::vector<InstalledProtocol> protocols_;
  VariableStore variables_;
  std::string image_dir_;
  Backend backend_ = Backend::kHost;
  std::string firmware_dir_;
  std::unique_ptr<Cpu> cpu_;
  std::vector<uint8_t> volume_;        // the firmware volume in flash, real back-end
  std::set<std::string> volume_files_; // the names of the volume's files
  uint64_t flash_base_ = 0;
  std::set<std::string> flash_code_; // PEI modules whose code the CPU knows
  std::vector<ExportedSlot> exports_;
  // Index into exports_ by service (the first slot it fills) and by real-image thunk.
  std::unordered_map<const void*, size_t> export_by_service_;
  std::unordered_map<uint64_t, size_t> export_by_thunk_;
  std::vector<std::unique_ptr<LoadedImage>> images_;
  std::vector<LoadedImage*> running_;
  bool in_smm_ = false;
  unsigned smi_depth_ = 0;
  bool entry_call_outs_ = false;
  static inline bool watching_ = false;
  uint64_t smm_caller_ = 0; // the module code that called the service running now, in SMM
  std::vector<CallOut> call_outs_;
  std::set<std::tuple<CallOutKind, uint64_t, uint64_t, std::string>> call_out_sites_;

  std::vector<InstalledPpi> ppis_;
  uint8_t* hob_list_ = nullptr;
  uint8_t* hob_end_ = nullptr; // the end-of-list HOB
  uint8_t* hob_limit_ = nullptr;

  std::vector<BootScriptEntry> boot_script_entries_;
  std::map<std::string, ServiceFault> faults_;
  std::set<std::string, std::less<>> fault_knobs_;
};

// The core of the board that is running now: the one made last, while it lives.
FirmwareCore& CurrentCore();

template <auto Service, class R, class... P>
struct ServiceGuard<Service, R(EFIAPI*)(P...)> {
  static R EFIAPI Call(P... args) {
    if (FirmwareCore::Watching()) [[unlikely]] {
      CurrentCore().ServiceCalled(reinterpret_cast<const void*>(Service),
                                  reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    }
    return Service(args...);
  }
  static constexpr R(EFIAPI* kSlot)(P...) = &Call;
};

template <class P>
uint64_t FirmwareCore::Marshal(Cpu& cpu, P value, std::vector<std::function<void()>>& copy_back) {
  if constexpr (std::is_pointer_v<P>) {
    using T = std::remove_pointer_t<P>;
    const auto address = reinterpret_cast<uint64_t>(value);
    if (value == nullptr || cpu.Shared(address, 1)) {
      return address;
    }
    if constexpr (std::is_void_v<T> || std::is_function_v<T>) {
      throw std::logic_error("an untyped pointer argument must point into guest memory");
    } else {
      // The caller's own object (a local on the simulator's stack): the module gets a copy on
      // its stack, and whatever it writes there comes back.
      using Object = std::remove_const_t<T>;
      const uint64_t copy = cpu.ReserveArgument(sizeof(Object));
      std::memcpy(reinterpret_cast<void*>(copy), value, sizeof(Object));
      if constexpr (!std::is_const_v<T>) {
        copy_back.push_back([value, copy] {
          std::memcpy(static_cast<void*>(value), reinterpret_cast<const void*>(copy),
                      sizeof(Object));
        });
      }
      return copy;
    }
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <class R, class... P, class... A>
CallOutcome FirmwareCore::Call(R(EFIAPI* fn)(P...), A... args) {
  static_assert(sizeof...(P) == sizeof...(A), "one argument per parameter");
  if (backend_ == Backend::kHost) {
    if (watching_) {
      CheckHostCall(reinterpret_cast<uint64_t>(fn));
    }
    CallOutcome outcome;
    if constexpr (std::is_void_v<R>) {
      fn(static_cast<P>(args)...);
    } else if constexpr (std::is_pointer_v<R>) {
      outcome.value = reinterpret_cast<uint64_t>(fn(static_cast<P>(args)...));
    } else {
      outcome.value = static_cast<uint64_t>(fn(static_cast<P>(args)...));
    }
    return outcome;
  }
  std::vector<std::function<void()>> copy_back;
  const std::vector<uint64_t> raw = {Marshal<P>(*cpu_, static_cast<P>(args), copy_back)...};
  CallOutcome outcome = CallReal(CpuMode::kX64, reinterpret_cast<uint64_t>(fn), raw);
  for (const auto& copy : copy_back) {
    copy();
  }
  if constexpr (!std::is_void_v<R> && !std::is_pointer_v<R>) {
    // The result register holds more than the result: keep the result's own width.
    if constexpr (sizeof(R) < 8) {
      outcome.value &= (uint64_t{1} << (8 * sizeof(R))) - 1;
    }
  }
  return outcome;
}

} // namespace sim
