// The firmware core as the modules meet it: the EFI system table with boot and runtime services,
// the Framework SMM base protocol and SMM system table, the PEI services and the S3 boot-script
// save protocol, over the components that keep the firmware's state: the handle database, the
// image loader of both back-ends, the SMM and call-out monitor, the PEI database (PPIs and HOBs),
// the variable store, the boot script and the fault injector. The rest of the simulator holds
// this one object.
//
// The service tables live in the arena and point at functions of the simulator that speak the
// firmware calling convention. Those functions find the core through CurrentCore(): one board
// runs at a time, on one thread, as on the real machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sim/base/arena.h"
#include "sim/base/clock.h"
#include "sim/base/trace.h"
#include "sim/cpu/call_outcome.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/guest_abi.h"
#include "sim/cpu/host_image.h"
#include "sim/firmware/boot_script.h"
#include "sim/firmware/fault_injector.h"
#include "sim/firmware/handle_database.h"
#include "sim/firmware/image_kind.h"
#include "sim/firmware/image_loader.h"
#include "sim/firmware/pei_database.h"
#include "sim/firmware/pei_ia32.h"
#include "sim/firmware/service_slots.h"
#include "sim/firmware/smm_monitor.h"
#include "sim/firmware/variable_store.h"
#include "sim/hw/hardware.h"
#include "uefi/pei.h"
#include "uefi/uefi.h"

namespace sim {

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
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* BootScriptSave() const { return boot_script_save_; }
  const EFI_PEI_SERVICES** PeiServices() const { return pei_services_cell_; }
  // The PEI services as an IA32 module sees them: the cell pointing at the table.
  uint32_t PeiServicesIa32Cell() const { return pei_services_ia32_cell_; }

  // ---- The components, for a caller that needs one whole.
  HandleDatabase& Handles() { return handles_; }
  const HandleDatabase& Handles() const { return handles_; }
  ImageLoader& Loader() { return loader_; }
  const ImageLoader& Loader() const { return loader_; }
  SmmMonitor& Monitor() { return monitor_; }
  const SmmMonitor& Monitor() const { return monitor_; }
  PeiDatabase& Pei() { return pei_; }
  const PeiDatabase& Pei() const { return pei_; }
  FaultInjector& Faults() { return faults_; }
  VariableStore& Variables() { return variables_; }

  // ---- Handle database.
  EFI_HANDLE NewHandle() { return handles_.NewHandle(); }
  bool IsHandle(EFI_HANDLE handle) const { return handles_.IsHandle(handle); }
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface,
                     const std::string& installer) {
    return handles_.Install(handle, guid, interface, installer);
  }
  bool Uninstall(const EFI_GUID& guid) { return handles_.Uninstall(guid); }
  void* Find(const EFI_GUID& guid) const { return handles_.Find(guid); }
  void* FindOn(EFI_HANDLE handle, const EFI_GUID& guid) const {
    return handles_.FindOn(handle, guid);
  }
  bool Has(EFI_HANDLE handle, const EFI_GUID& guid) const { return handles_.Has(handle, guid); }
  const std::vector<InstalledProtocol>& Protocols() const { return handles_.Protocols(); }

  // ---- Images.
  void SetImageDirectory(std::string dir) { loader_.SetImageDirectory(std::move(dir)); }
  const std::string& ImageDirectory() const { return loader_.ImageDirectory(); }
  bool ImageExists(const std::string& name) const { return loader_.ImageExists(name); }
  // Switches the board to the real images, before any module runs: every service and board
  // protocol slot becomes a thunk address, and the firmware volume is mapped into flash.
  void UseRealImages(const std::string& firmware_dir, uint64_t flash_base = kFlashBase);
  Backend backend() const { return loader_.backend(); }
  const std::string& FirmwareDirectory() const { return loader_.FirmwareDirectory(); }
  Cpu* cpu() const { return loader_.cpu(); }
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
  const std::vector<std::unique_ptr<LoadedImage>>& Images() const { return loader_.Images(); }
  LoadedImage* FindImage(const std::string& name, bool smram) const {
    return loader_.FindImage(name, smram);
  }
  const LoadedImage* RunningImage() const { return loader_.RunningImage(); }

  // ---- SMM.
  bool InSmm() const { return monitor_.InSmm(); }
  // Runs fn inside an SMI: SMM code outside this system calling the modules' SMM services.
  void Smi(const std::string& what, const std::function<void()>& fn) { monitor_.Smi(what, fn); }
  bool InSmram(uint64_t address, uint64_t size = 1) const {
    return monitor_.InSmram(address, size);
  }
  // Moves an interface into SMRAM, with the service slots in it; returns where it is now.
  void* MoveToSmram(const void* interface, size_t size);
  void MoveSmmBaseToSmram();
  void MoveBootScriptSaveToSmram();
  const std::vector<CallOut>& CallOuts() const { return monitor_.CallOuts(); }
  void ReportEntryCallOuts(bool on) { monitor_.ReportEntryCallOuts(on); }
  static bool Watching() { return SmmMonitor::Watching(); }
  void ServiceCalled(const void* service, uint64_t return_address) {
    monitor_.ServiceCalled(service, return_address);
  }

  // ---- PEI.
  const std::vector<InstalledPpi>& Ppis() const { return pei_.Ppis(); }
  void* FindPpi(const EFI_GUID& guid, unsigned instance = 0) const {
    return pei_.FindPpi(guid, instance);
  }
  bool UninstallPpi(const EFI_GUID& guid) { return pei_.UninstallPpi(guid); } // fault knob
  void InstallBoardPpi(const EFI_GUID& guid, void* ppi) { pei_.InstallBoardPpi(guid, ppi); }
  void* HobList() const { return pei_.HobList(); }
  using HobRef = PeiDatabase::HobRef;
  std::vector<HobRef> Hobs() const { return pei_.Hobs(); }

  // ---- S3 boot script.
  const std::vector<BootScriptEntry>& BootScript() const { return boot_script_.Entries(); }
  void RecordBootScript(BootScriptEntry entry) { boot_script_.Record(std::move(entry)); }
  size_t ReplayBootScript() { return boot_script_.Replay(hw_, trace_); }

  // ---- Service slots. Every slot of a table or interface the board hands the modules is filled
  // through Export, so that on the real back-end it holds a thunk that reads the call's
  // arguments by the x64 convention and runs the same service.
  template <auto Service>
  void Export(decltype(Service)* slot, const char* name) {
    using Fn = decltype(Service);
    *slot = ServiceGuard<Service>::kSlot;
    slots_.Add(
        {slot, reinterpret_cast<void*>(Service), &X64Thunk<Fn>::Invoke, CpuMode::kX64, name});
  }
  // A slot of an IA32 table: only ever a thunk, filled once the real back-end is in use.
  template <class Fn>
  void ExportIa32(uint32_t* slot, Fn service, const char* name) {
    slots_.Add(
        {slot, reinterpret_cast<void*>(service), &Ia32Thunk<Fn>::Invoke, CpuMode::kIa32, name});
  }

  // ---- Fault knobs on services (see FaultKnob). Failing a knob by a name that is not one
  // throws std::invalid_argument naming the known ones.
  void FailService(FaultKnob knob, EFI_STATUS status, unsigned skip = 0, int times = -1) {
    faults_.Fail(knob, status, skip, times);
  }
  void FailService(std::string_view knob, EFI_STATUS status, unsigned skip = 0, int times = -1) {
    faults_.Fail(ParseFaultKnob(knob), status, skip, times);
  }
  void ClearFaults() { faults_.Clear(); }
  std::optional<EFI_STATUS> Faulted(FaultKnob knob, const std::string& args) {
    return faults_.Faulted(knob, args);
  }

  // Records a service call in the trace.
  void TraceService(std::string_view service, std::string_view detail);
  void TraceService(FaultKnob service, std::string_view detail) {
    TraceService(FaultKnobName(service), detail);
  }
  void Note(const std::string& what, const std::string& detail = {});

private:
  friend struct SmmServiceCalls;

  // Starts a loaded image's entry point, in SMM for an SMRAM copy.
  EFI_STATUS RunEntry(LoadedImage& image);
  // The table builders, one per service table, each beside its services.
  void BuildBootServices();
  void BuildRuntimeServices();
  void BuildSystemTable();
  void BuildSmmServices();
  void BuildBootScriptSave();
  void BuildPeiServices();

  template <class P>
  static uint64_t Marshal(Cpu& cpu, P value, std::vector<std::function<void()>>& copy_back);

  Arena& arena_;
  Trace& trace_;
  VirtualClock& clock_;
  Hardware& hw_;
  HostPortBinding host_ports_; // the host images' port instructions reach hw_.ports

  HandleDatabase handles_;
  VariableStore variables_;
  ServiceSlots slots_;
  ImageLoader loader_;
  SmmMonitor monitor_;
  PeiDatabase pei_;
  class BootScript boot_script_;
  FaultInjector faults_;

  EFI_SYSTEM_TABLE* system_table_ = nullptr;
  EFI_BOOT_SERVICES* boot_services_ = nullptr;
  EFI_RUNTIME_SERVICES* runtime_services_ = nullptr;
  EFI_SMM_BASE_PROTOCOL* smm_base_ = nullptr;
  EFI_SMM_SYSTEM_TABLE* smst_ = nullptr;
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* boot_script_save_ = nullptr;
  EFI_PEI_SERVICES* pei_services_ = nullptr;
  const EFI_PEI_SERVICES** pei_services_cell_ = nullptr;
  PeiServicesIa32* pei_services_ia32_ = nullptr;
  uint32_t pei_services_ia32_cell_ = 0;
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
  if (backend() == Backend::kHost) {
    if (SmmMonitor::Watching()) {
      monitor_.CheckHostCall(reinterpret_cast<uint64_t>(fn));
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
  const std::vector<uint64_t> raw = {Marshal<P>(*cpu(), static_cast<P>(args), copy_back)...};
  CallOutcome outcome = cpu()->Call(CpuMode::kX64, reinterpret_cast<uint64_t>(fn), raw);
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
