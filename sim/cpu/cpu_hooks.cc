// The emulator's callbacks: thunks reached, blocks run (the instruction budget and the SMM
// watch), faults and processor exceptions, and the port and MMIO accesses of module code.
#include <exception>
#include <utility>

#include "sim/base/arena.h"
#include "sim/base/trace.h"
#include "sim/cpu/cpu_engine.h"
#include "sim/hw/mmio_bus.h"
#include "sim/hw/port_bus.h"

namespace sim {

// The guest side of a thunk call.
class ThunkFrame final : public GuestFrame {
public:
  ThunkFrame(Cpu& cpu, Cpu::Engine& engine) : cpu_(cpu), engine_(engine) {}

  uint64_t X64Argument(unsigned index) override {
    static constexpr int kRegisters[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                         UC_X86_REG_R9};
    uint64_t value = 0;
    if (index < 4) {
      uc_reg_read(engine_.uc, kRegisters[index], &value);
    } else {
      // Above the return address: the shadow space of the four register arguments, then
      // one slot per further argument.
      Read(Sp() + 8 + 8 * index, &value, sizeof(value));
    }
    return value;
  }

  uint32_t Ia32StackSlot(unsigned offset) override {
    uint32_t value = 0;
    Read(Sp() + 4 + offset, &value, sizeof(value));
    return value;
  }

  void Return(uint64_t value) override {
    if (engine_.mode == CpuMode::kX64) {
      uc_reg_write(engine_.uc, UC_X86_REG_RAX, &value);
    } else {
      const uint64_t low = value & 0xFFFFFFFF;
      const uint64_t high = value >> 32;
      uc_reg_write(engine_.uc, UC_X86_REG_EAX, &low);
      uc_reg_write(engine_.uc, UC_X86_REG_EDX, &high);
    }
  }

  bool SharedPointer(uint64_t address) override { return address == 0 || cpu_.Shared(address); }

  void BadPointer(unsigned index, uint64_t address) override {
    bad_ = fmt::format("argument {} is 0x{:X}, outside the memory the simulator shares", index + 1,
                       address);
  }

  const std::string& Bad() const { return bad_; }

private:
  uint64_t Sp() {
    if (sp_ == 0) {
      sp_ = engine_.Sp();
    }
    return sp_;
  }
  // The stack is memory the simulator shares, read in place; a slot off every stack reads 0.
  void Read(uint64_t address, void* value, size_t size) {
    if (const uint8_t* at = cpu_.HostView(address, size)) {
      std::memcpy(value, at, size);
    }
  }

  Cpu& cpu_;
  Cpu::Engine& engine_;
  uint64_t sp_ = 0;
  std::string bad_;
};

// The instruction whose access or service call is in progress, for the trace, for the length of
// the access or call: what was there before (the call that made a nested one) comes back after.
struct CpuHooks::TraceSite {
  TraceSite(Cpu& cpu, uint64_t pc, const char* instruction, bool return_address = false)
      : trace(cpu.trace_), pc(trace.current_pc), where(trace.current_where),
        text(trace.current_instruction) {
    trace.current_pc = pc;
    trace.current_where = cpu.Where(pc, return_address);
    trace.current_instruction = instruction;
  }
  ~TraceSite() {
    trace.current_pc = pc;
    trace.current_where = where;
    trace.current_instruction = text;
  }
  Trace& trace;
  uint64_t pc;
  const char* where;
  const char* text;
};

void CpuHooks::OnThunk(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  const uint64_t index = (address - Cpu::kThunkBase) / kThunkStride;
  if (index >= cpu.thunks_.size() || cpu.running_.empty()) {
    return;
  }
  const Cpu::Thunk& thunk = cpu.thunks_[index];
  // The service may call back into module code, which pushes onto running_ and may move it:
  // this call is named by its level, never by a reference held across the service.
  const size_t level = cpu.running_.size() - 1;
  if (++cpu.running_[level].services > Cpu::kServiceBound) {
    cpu.Stop(level, Stopped(cpu, CallOutcome::End::kHang, Caller(cpu, engine),
                            fmt::format("made {} service calls, its bound ({} called last)",
                                        Cpu::kServiceBound, thunk.name)));
    return;
  }
  if (thunk.mode != engine.mode) {
    cpu.Stop(level, Fault(cpu, address,
                          fmt::format("called {} from the other processor mode", thunk.name)));
    return;
  }
  ThunkFrame frame(cpu, engine);
  // What the service does is traced with the call that reached it: its return address.
  TraceSite site(cpu, Caller(cpu, engine), nullptr, true);
  try {
    if (cpu.watch_) {
      const auto [block, size] = cpu.smm_last_block_;
      cpu.ReportSmm({Cpu::SmmEvent::Kind::kThunk,
                     block != 0 ? cpu.LastInstruction(engine, block, size) : 0, address, 0});
    }
    thunk.invoke(frame, thunk.service);
  } catch (...) {
    cpu.running_[level].exception = std::current_exception();
    cpu.Stop(level, Fault(cpu, address, "the service threw"));
    return;
  }
  if (!frame.Bad().empty()) {
    cpu.Stop(level, Fault(cpu, Caller(cpu, engine),
                          fmt::format("called {} with {}", thunk.name, frame.Bad())));
  } else if (cpu.nested_stop_) {
    // A call the service made into module code faulted or hung: the machine is gone.
    CallOutcome outcome = *cpu.nested_stop_;
    cpu.nested_stop_.reset();
    outcome.what = fmt::format("in a call {} made: {}", thunk.name, outcome.what);
    cpu.Stop(level, outcome);
  }
}

// At a thunk, the return address: it tells which instruction made the call.
uint64_t CpuHooks::Caller(Cpu& cpu, Cpu::Engine& engine) {
  uint64_t caller = 0;
  if (const uint8_t* at = cpu.HostView(engine.Sp(), 8)) {
    std::memcpy(&caller, at, engine.mode == CpuMode::kX64 ? 8 : 4);
  }
  return caller;
}

// A port or MMIO access of the running call, made by the instruction at `pc`: past the call's
// bound the call ends as a hang, however few instructions its loop takes.
void CpuHooks::CountAccess(Cpu& cpu, uint64_t pc) {
  if (cpu.running_.empty()) {
    return;
  }
  Cpu::Running& running = cpu.running_.back();
  if (++running.accesses > Cpu::kAccessBound && !running.stop) {
    cpu.Stop(cpu.running_.size() - 1,
             Stopped(cpu, CallOutcome::End::kHang, pc,
                     fmt::format("made {} port and memory-mapped accesses, its bound",
                                 Cpu::kAccessBound)));
  }
}

// A call that must end other than by returning, at instruction `pc`.
CallOutcome CpuHooks::Stopped(Cpu& cpu, CallOutcome::End end, uint64_t pc, std::string what) {
  CallOutcome outcome;
  outcome.end = end;
  outcome.address = pc;
  outcome.where = cpu.Describe(pc);
  outcome.what = std::move(what);
  return outcome;
}

CallOutcome CpuHooks::Fault(Cpu& cpu, uint64_t pc, std::string what) {
  return Stopped(cpu, CallOutcome::End::kFault, pc, std::move(what));
}

void CpuHooks::OnSentinel(uc_engine* uc, uint64_t /*address*/, uint32_t /*size*/, void* /*user*/) {
  uc_emu_stop(uc);
}

void CpuHooks::OnBlock(uc_engine* /*uc*/, uint64_t address, uint32_t size, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  if (cpu.running_.empty() || address - Cpu::kThunkBase < Cpu::kThunkSize + kPage) {
    return;
  }
  if (!cpu.StillTranslated(engine, address, size)) {
    engine.restart = address;
    uc_emu_stop(engine.uc);
    return;
  }
  if (engine.block_place != 0 && !cpu.store_.edge_counters.empty()) {
    cpu.CountEdge(engine);
  }
  if (engine.block_place != 0 && cpu.store_.coverage != nullptr) {
    cpu.CoverBlock(address, size);
  }
  Cpu::Running& running = cpu.running_.back();
  running.instructions += cpu.CountInstructions(engine, address, size);
  if (cpu.watch_) {
    cpu.WatchBlock(engine, address, size);
  }
  if (running.instructions > running.budget && !running.stop) {
    cpu.Stop(cpu.running_.size() - 1,
             Stopped(cpu, CallOutcome::End::kHang, address,
                     fmt::format("spent its budget of {} instructions", running.budget)));
  }
}

void CpuHooks::OnDebugInstruction(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  Cpu::Debugger* debugger = cpu.store_.debugger;
  if (debugger == nullptr || cpu.store_.debug_mode != engine.mode || cpu.running_.empty() ||
      cpu.CodeAt(address) == nullptr) {
    return;
  }
  debugger->BeforeInstruction(cpu, uc, address);
}

bool CpuHooks::OnInvalid(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
                         int64_t /*value*/, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  if (cpu.running_.empty()) {
    return false;
  }
  const char* what = "access to";
  switch (type) {
  case UC_MEM_READ_UNMAPPED:
    what = "read of unmapped memory at";
    break;
  case UC_MEM_WRITE_UNMAPPED:
    what = "write to unmapped memory at";
    break;
  case UC_MEM_FETCH_UNMAPPED:
    what = "instruction fetch from unmapped memory at";
    break;
  case UC_MEM_WRITE_PROT:
    what = cpu.InFlash(address) ? "write to flash at" : "write to read-only memory at";
    break;
  case UC_MEM_READ_PROT:
    what = "read of protected memory at";
    break;
  case UC_MEM_FETCH_PROT:
    what = "instruction fetch from non-executable memory at";
    break;
  default:
    break;
  }
  // Inside the hook the emulator has not yet brought the instruction pointer up to the
  // faulting instruction; it has once the access has unwound, so the call fills the address
  // in after the emulation stopped (kAddressAfterStop). A fetch faults at its own address.
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  CallOutcome fault = Fault(cpu, address, fmt::format("{} 0x{:X} ({} bytes)", what, address, size));
  if (!fetch) {
    fault.address = kAddressAfterStop;
  }
  cpu.Stop(cpu.running_.size() - 1, fault);
  return false;
}

// A processor exception or software interrupt: firmware that is running has no handler the
// simulator models, so the call ends as the module's fault, named by its vector.
void CpuHooks::OnInterrupt(uc_engine* /*uc*/, uint32_t vector, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  if (cpu.running_.empty()) {
    return;
  }
  cpu.Stop(cpu.running_.size() - 1,
           Fault(cpu, engine.Pc(), fmt::format("{} (vector {})", VectorName(vector), vector)));
}

const char* CpuHooks::VectorName(uint32_t vector) {
  // The processor exceptions a module can raise.
  static constexpr std::pair<uint32_t, const char*> kNamed[] = {
      {0, "divide error (#DE)"},
      {1, "debug exception (#DB)"},
      {3, "breakpoint (INT3)"},
      {4, "overflow (INTO)"},
      {5, "bound range exceeded (#BR)"},
      {6, "invalid opcode (#UD)"},
      {13, "general protection fault (#GP)"},
      {14, "page fault (#PF)"},
  };
  for (const auto& [number, name] : kNamed) {
    if (number == vector) {
      return name;
    }
  }
  return "interrupt";
}

void CpuHooks::OnWatch(uc_engine* /*uc*/, uc_mem_type /*type*/, uint64_t /*address*/, int /*size*/,
                       int64_t /*value*/, void* /*user*/) {}

// A data access of SMM code, while the core watches it.
void CpuHooks::OnSmmData(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
                         int64_t /*value*/, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  if (!cpu.watch_ || cpu.running_.empty() || Arena::InSmram(address, static_cast<unsigned>(size)) ||
      cpu.mmio_.Holds(address, static_cast<unsigned>(size))) {
    return;
  }
  cpu.ReportSmm({type == UC_MEM_WRITE ? Cpu::SmmEvent::Kind::kWrite : Cpu::SmmEvent::Kind::kRead,
                 engine.Pc(), address, static_cast<unsigned>(size)});
}

// The engine that ran the write invalidates its own translations; the engines of the other call
// depths forget theirs of the bytes written.
void CpuHooks::OnCodeWrite(uc_engine* /*uc*/, uc_mem_type /*type*/, uint64_t address, int size,
                           int64_t /*value*/, void* user) {
  auto& writer = *static_cast<Cpu::Engine*>(user);
  for (std::unique_ptr<Cpu::Engine>& engine : writer.cpu->store_.engines) {
    if (!engine || engine->mode != writer.mode) {
      continue;
    }
    auto it = engine->code.upper_bound(address);
    if (it != engine->code.begin()) {
      std::prev(it)->second.written = true;
    }
    if (engine.get() != &writer) {
      uc_ctl_remove_cache(engine->uc, address, address + static_cast<uint64_t>(size));
    }
  }
}

void CpuHooks::OnIoSite(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* user) {
  static_cast<Cpu::Engine*>(user)->cpu->io_pc_ = address;
}

uint32_t CpuHooks::OnIn(uc_engine* /*uc*/, uint32_t port, int size, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  CountAccess(cpu, cpu.io_pc_);
  TraceSite site(cpu, cpu.io_pc_, cpu.Instruction(engine.mode, cpu.io_pc_));
  return engine.cpu->ports_.Read(static_cast<uint16_t>(port), static_cast<unsigned>(size),
                                 AccessPath::kDirect);
}

void CpuHooks::OnOut(uc_engine* /*uc*/, uint32_t port, int size, uint32_t value, void* user) {
  auto& engine = *static_cast<Cpu::Engine*>(user);
  Cpu& cpu = *engine.cpu;
  CountAccess(cpu, cpu.io_pc_);
  TraceSite site(cpu, cpu.io_pc_, cpu.Instruction(engine.mode, cpu.io_pc_));
  engine.cpu->ports_.Write(static_cast<uint16_t>(port), static_cast<unsigned>(size), value,
                           AccessPath::kDirect);
}

uint64_t CpuHooks::OnMmioRead(uc_engine* /*uc*/, uint64_t offset, unsigned size, void* user) {
  auto& window = *static_cast<Cpu::MmioWindow*>(user);
  Cpu& cpu = *window.engine->cpu;
  const uint64_t pc = window.engine->Pc();
  CountAccess(cpu, pc);
  TraceSite site(cpu, pc, nullptr);
  return cpu.mmio_.Read(window.base + offset, size, AccessPath::kDirect);
}

void CpuHooks::OnMmioWrite(uc_engine* /*uc*/, uint64_t offset, unsigned size, uint64_t value,
                           void* user) {
  auto& window = *static_cast<Cpu::MmioWindow*>(user);
  Cpu& cpu = *window.engine->cpu;
  const uint64_t pc = window.engine->Pc();
  CountAccess(cpu, pc);
  TraceSite site(cpu, pc, nullptr);
  cpu.mmio_.Write(window.base + offset, size, value, AccessPath::kDirect);
}

} // namespace sim
