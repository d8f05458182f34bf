/*
 * Tracks whether the simulated processor is in SMM and, while watching, reports SMM code that
 * reaches outside SMRAM. Reports start in two ways: events from an attached CPU arrive through
 * OnSmmEvent, while the simulator's own services and calls enter through ServiceCalled,
 * CheckHostCall and CheckSmmMemory. Both ways end in ReportCallOut, which drops repeats, fills in
 * a CallOut and adds it to the trace and the list. SetSmm decides when watching is on and Smi
 * brackets a handler with it, so both share the nesting depth.
 */
#include "sim/firmware/smm_monitor.h"

#include <fmt/format.h>

#include "sim/base/names.h"

namespace sim {

std::string CallOut::What() const {
  switch (kind) {
  case CallOutKind::kBootService:
    return "boot service " + target_name + " outside SMRAM";
  case CallOutKind::kCall:
    return target_name + " outside SMRAM";
  case CallOutKind::kFetch:
    return "instruction fetch at " + target_name + " outside SMRAM";
  case CallOutKind::kData:
    return target_name + " outside SMRAM and the device ranges";
  }
  return target_name;
}

// The callback holds a pointer to this monitor, so the CPU must not raise events once the monitor
// is gone. The current state is pushed at once, because SetSmm only reaches the CPU the loader
// holds when it runs.
void SmmMonitor::Attach(Cpu& cpu) {
  cpu.on_smm_event = [this](const Cpu::SmmEvent& event) { OnSmmEvent(event); };
  cpu.SetSmm(in_smm_, watching_);
}

void SmmMonitor::SetSmm(bool in_smm) {
  in_smm_ = in_smm;
  const bool watch = in_smm && (smi_depth_ > 0 || entry_call_outs_);
  // Sites are forgotten only on the step from not watching to watching, so an SMI nested in a
  // watched one shares the outer one's sites and the same call-out is not reported again.
  if (watch && !watching_) {
    call_out_sites_.clear();
  }
  watching_ = watch;
  // A caller left from before the switch would otherwise be blamed for a later memory access.
  smm_caller_ = 0;
  if (Cpu* cpu = loader_.cpu()) {
    cpu->SetSmm(in_smm, watch);
  }
}

void SmmMonitor::Smi(const std::string& what, const std::function<void()>& fn) {
  struct Resume {
    SmmMonitor& monitor;
    bool was_in_smm;
    // Runs on a normal return and also when fn throws. The depth must drop first because SetSmm
    // reads it: after the outermost SMI it is 0, and watching then depends on entry_call_outs_
    // alone.
    ~Resume() {
      --monitor.smi_depth_;
      monitor.SetSmm(was_in_smm);
    }
  } resume{*this, in_smm_};
  ++smi_depth_;
  SetSmm(true);
  trace_.RecordText(TraceKind::kNote, "SMI", what);
  fn();
  trace_.RecordText(TraceKind::kNote, "RSM", what);
}

std::string SmmMonitor::ServiceTarget(const ServiceSlot& e) const {
  const auto slot = reinterpret_cast<uint64_t>(e.slot);
  const auto within = [slot](const void* table, size_t size) {
    const auto base = reinterpret_cast<uint64_t>(table);
    return slot >= base && slot - base < size;
  };
  if (within(boot_services_, sizeof(*boot_services_))) {
    return std::string("EFI_BOOT_SERVICES.") + e.name;
  }
  if (within(runtime_services_, sizeof(*runtime_services_))) {
    return std::string("EFI_RUNTIME_SERVICES.") + e.name;
  }
  // A protocol's function: the installed interface the slot lies in, nearest below it.
  const InstalledProtocol* owner = nullptr;
  for (const InstalledProtocol& p : handles_.Protocols()) {
    const auto base = reinterpret_cast<uint64_t>(p.interface);
    // Several interfaces can lie within 0x100 bytes below the slot, so the highest base wins: with
    // bases 0x1000 and 0x1040, slot 0x1048 belongs to the second. Testing slot >= base first keeps
    // the unsigned subtraction from wrapping.
    if (p.interface != nullptr && slot >= base && slot - base < 0x100 &&
        (owner == nullptr || base > reinterpret_cast<uint64_t>(owner->interface))) {
      owner = &p;
    }
  }
  if (owner == nullptr) {
    return e.name;
  }
  // Only the part after the last dot is kept, since the owner's GUID name replaces the prefix:
  // "A.B.Read" ends as the GUID name plus ".Read".
  const std::string_view name = e.name;
  const size_t dot = name.rfind('.');
  return GuidName(owner->guid) + "." +
         std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

void SmmMonitor::CheckService(const ServiceSlot& e, uint64_t caller) {
  smm_caller_ = caller;
  const auto slot = reinterpret_cast<uint64_t>(e.slot);
  // What counts is where the slot holding the pointer lies, not where the function it points to
  // lies.
  if (InSmram(slot, sizeof(void*))) {
    return;
  }
  const auto bs = reinterpret_cast<uint64_t>(boot_services_);
  const bool boot_service = slot >= bs && slot - bs < sizeof(*boot_services_);
  ReportCallOut(boot_service ? CallOutKind::kBootService : CallOutKind::kCall, caller, 0,
                ServiceTarget(e));
}

void SmmMonitor::ServiceCalled(const void* service, uint64_t return_address) {
  // The caller is kept as an address and named only when a call-out is reported: most calls in
  // an SMI are the SMM table's own (port and memory I/O), which never leave SMRAM.
  smm_caller_ = return_address;
  const ServiceSlot* slot = slots_.ByService(service);
  // The caller noted above stays set on this return, because CheckSmmMemory uses it to attribute
  // an access the service goes on to make.
  if (slot == nullptr || InSmram(reinterpret_cast<uint64_t>(slot->slot), sizeof(void*))) {
    return;
  }
  // Only a module's own calls: the simulator calling its services in an SMI is the SMM core.
  if (loader_.ImageAt(return_address) == nullptr) {
    smm_caller_ = 0;
    return;
  }
  CheckService(*slot, return_address);
}

void SmmMonitor::CheckHostCall(uint64_t function) {
  if (InSmram(function)) {
    return;
  }
  // An address inside a loaded image is shown relative to its base, so 0x10040 in an image based
  // at 0x10000 ends in "+0x40"; otherwise the bare address is shown.
  const LoadedImage* image = loader_.ImageAt(function);
  ReportCallOut(CallOutKind::kFetch, 0, 0,
                image != nullptr
                    ? fmt::format("{}+0x{:X}", image->Label(), function - image->image->Base())
                    : fmt::format("0x{:X}", function));
}

std::string SmmMonitor::MemoryAccess(bool write, uint64_t address, uint64_t size) {
  return fmt::format("memory {} at 0x{:X} ({} bytes)", write ? "write" : "read", address, size);
}

void SmmMonitor::CheckSmmMemory(uint64_t address, uint64_t size, bool write) {
  if (InSmram(address, size) || hw_.mmio.Holds(address, size)) {
    return;
  }
  // A module's access, or the SMM core's own (the simulator's call of the service).
  const uint64_t caller =
      smm_caller_ != 0 && loader_.ImageAt(smm_caller_) != nullptr ? smm_caller_ : 0;
  ReportCallOut(CallOutKind::kData, caller, address, MemoryAccess(write, address, size));
}

void SmmMonitor::OnSmmEvent(const Cpu::SmmEvent& event) {
  switch (event.kind) {
  case Cpu::SmmEvent::Kind::kThunk:
    if (const ServiceSlot* slot = slots_.ByThunk(event.address)) {
      CheckService(*slot, event.pc);
    }
    return;
  case Cpu::SmmEvent::Kind::kFetch:
    ReportCallOut(CallOutKind::kFetch, event.pc, event.address,
                  loader_.cpu()->Describe(event.address));
    return;
  case Cpu::SmmEvent::Kind::kRead:
  case Cpu::SmmEvent::Kind::kWrite:
    ReportCallOut(
        CallOutKind::kData, event.pc, event.address,
        MemoryAccess(event.kind == Cpu::SmmEvent::Kind::kWrite, event.address, event.size));
    return;
  }
}

void SmmMonitor::ReportCallOut(CallOutKind kind, uint64_t caller, uint64_t target,
                               std::string target_name) {
  // The name is part of the key, so a 2-byte and a 4-byte write from one site to one address count
  // as two call-outs. It is copied here and moved only further down.
  if (!call_out_sites_.emplace(kind, caller, target, target_name).second) {
    return;
  }
  CallOut c;
  c.time_ns = clock_.Now();
  c.kind = kind;
  c.target = target;
  c.target_name = std::move(target_name);
  c.in_entry = smi_depth_ == 0;
  const LoadedImage* image = caller != 0 ? loader_.ImageAt(caller) : nullptr;
  c.caller = image != nullptr ? image->Label() : "SMM core";
  Cpu* cpu = loader_.cpu();
  // On the host back-end caller_pc stays 0, which also keeps the instruction lookup below from
  // using cpu.
  if (loader_.backend() == Backend::kReal && caller != 0) {
    c.caller_pc = caller;
    c.caller_at = cpu->Describe(caller);
    // "Name+0x1A2" gives "Name"; text without a plus sign leaves the caller as "SMM core".
    if (image == nullptr && c.caller_at.find('+') != std::string::npos) {
      c.caller = c.caller_at.substr(0, c.caller_at.rfind('+')); // code the CPU knows by name
    }
  }
  TraceEvent event;
  event.kind = TraceKind::kNote;
  event.pc = c.caller_pc;
  event.instruction = c.caller_pc != 0 ? cpu->Instruction(CpuMode::kX64, c.caller_pc) : nullptr;
  if (image != nullptr) {
    event.image = image->Label();
  }
  trace_.RecordText(event, "call-out", fmt::format("from {}: {}", c.caller, c.What()));
  call_outs_.push_back(std::move(c));
}

} // namespace sim
