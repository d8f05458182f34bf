// SMM and call-out detection. The processor is in SMM while an SMRAM image's entry runs and while
// the board raises an SMI. While SMM code runs in an SMI (and, when asked, in an SMRAM image's
// entry), the monitor watches it reach outside SMRAM: boot services, functions of interfaces not
// in SMRAM, code and data outside SMRAM. Each such call-out is recorded once per site and target
// per SMI, and noted in the trace.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/trace.h"
#include "sim/cpu/cpu.h"
#include "sim/firmware/handle_database.h"
#include "sim/firmware/image_loader.h"
#include "sim/firmware/service_slots.h"
#include "sim/hw/hardware.h"
#include "uefi/uefi.h"

namespace sim {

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

class SmmMonitor {
public:
  SmmMonitor(Trace& trace, VirtualClock& clock, Hardware& hw, const HandleDatabase& handles,
             const ImageLoader& loader, const ServiceSlots& slots)
      : trace_(trace), clock_(clock), hw_(hw), handles_(handles), loader_(loader), slots_(slots) {}
  ~SmmMonitor() { watching_ = false; }

  // The tables whose slots are named as theirs in a call-out.
  void SetServiceTables(const EFI_BOOT_SERVICES* boot, const EFI_RUNTIME_SERVICES* runtime) {
    boot_services_ = boot;
    runtime_services_ = runtime;
  }
  // Reports the real back-end's SMM events from now on.
  void Attach(Cpu& cpu);

  bool InSmm() const { return in_smm_; }
  // Enters or leaves SMM; watching starts in an SMI, or in an SMRAM entry when asked.
  void SetSmm(bool in_smm);
  // Runs fn inside an SMI.
  void Smi(const std::string& what, const std::function<void()>& fn);

  // SMRAM: the top of the arena and, on the host back-end, the SMRAM copies' own ranges.
  bool InSmram(uint64_t address, uint64_t size = 1) const {
    return Arena::InSmram(address, size) || loader_.InSmramCopy(address, size);
  }

  const std::vector<CallOut>& CallOuts() const { return call_outs_; }
  void ReportEntryCallOuts(bool on) { entry_call_outs_ = on; }
  static bool Watching() { return watching_; }
  // A host back-end service slot was called from `return_address`.
  void ServiceCalled(const void* service, uint64_t return_address);
  // A memory access SMM code has the SMM CPU I/O make for it.
  void CheckSmmMemory(uint64_t address, uint64_t size, bool write);
  // The SMM core calling into module code on the host back-end.
  void CheckHostCall(uint64_t function);

private:
  void OnSmmEvent(const Cpu::SmmEvent& event);
  // A service reached from SMM through its slot: a call-out unless the slot lies in SMRAM.
  void CheckService(const ServiceSlot& slot, uint64_t caller);
  std::string ServiceTarget(const ServiceSlot& slot) const;
  void ReportCallOut(CallOutKind kind, uint64_t caller, uint64_t target, std::string target_name);
  static std::string MemoryAccess(bool write, uint64_t address, uint64_t size);

  Trace& trace_;
  VirtualClock& clock_;
  Hardware& hw_;
  const HandleDatabase& handles_;
  const ImageLoader& loader_;
  const ServiceSlots& slots_;
  const EFI_BOOT_SERVICES* boot_services_ = nullptr;
  const EFI_RUNTIME_SERVICES* runtime_services_ = nullptr;

  bool in_smm_ = false;
  unsigned smi_depth_ = 0;
  bool entry_call_outs_ = false;
  static inline bool watching_ = false;
  uint64_t smm_caller_ = 0; // the module code that called the service running now, in SMM
  std::vector<CallOut> call_outs_;
  std::set<std::tuple<CallOutKind, uint64_t, uint64_t, std::string>> call_out_sites_;
};

} // namespace sim
