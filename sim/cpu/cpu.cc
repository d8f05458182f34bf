#include "sim/cpu/cpu.h"

#include <capstone/capstone.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <exception>
#include <stdexcept>

#include "sim/base/arena.h"
#include "sim/base/trace.h"
#include "sim/hw/mmio_bus.h"
#include "sim/hw/port_bus.h"

namespace sim {

const char* BackendName(Backend backend) {
  return backend == Backend::kHost ? "host" : "real";
}

std::string CallOutcome::Describe() const {
  switch (end) {
  case End::kReturned:
    return fmt::format("returned 0x{:X} after {} instructions", value, instructions);
  case End::kFault:
    return fmt::format("fault at {}: {}", where, what);
  case End::kHang:
    return fmt::format("hang at {}: {}", where, what);
  }
  return {};
}

namespace {

constexpr uint64_t kThunkStride = 8;
constexpr uint64_t kSentinelStride = 16;
constexpr uint64_t kPage = 0x1000;
// Processor exception vectors a module can raise.
constexpr uint32_t kDivideError = 0;
constexpr uint32_t kDebug = 1;
constexpr uint32_t kBreakpoint = 3;
constexpr uint32_t kOverflow = 4;
constexpr uint32_t kBoundRange = 5;
constexpr uint32_t kInvalidOpcode = 6;
constexpr uint32_t kGeneralProtection = 13;
constexpr uint32_t kPageFault = 14;
constexpr uint8_t kHlt = 0xF4;
// A fault whose instruction address is read once the emulation has stopped.
constexpr uint64_t kAddressAfterStop = ~uint64_t{0};

void* MapHost(uint64_t address, uint64_t size) {
  void* p = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != address) {
    if (p != MAP_FAILED) {
      munmap(p, size);
    }
    throw std::runtime_error(
        fmt::format("cannot map guest memory at 0x{:X} ({})", address, std::strerror(errno)));
  }
  return p;
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(fmt::format("CPU emulator: {}: {}", what, uc_strerror(err)));
  }
}

} // namespace

// An MMIO window as the emulator's callbacks see it: the engine, and the window's first address.
struct Cpu::MmioWindow {
  Engine* engine;
  uint64_t base;
};

struct Cpu::Engine {
  Cpu* cpu = nullptr;
  CpuMode mode = CpuMode::kX64;
  uc_engine* uc = nullptr;
  csh disassembler = 0;
  std::vector<uc_context*> saved; // one per call depth, for nested calls

  unsigned Index() const { return mode == CpuMode::kX64 ? 0 : 1; }
  uint64_t Pc() const {
    uint64_t pc = 0;
    uc_reg_read(uc, mode == CpuMode::kX64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, &pc);
    return pc;
  }
  uint64_t Sp() const {
    uint64_t sp = 0;
    uc_reg_read(uc, mode == CpuMode::kX64 ? UC_X86_REG_RSP : UC_X86_REG_ESP, &sp);
    return sp;
  }
};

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

struct CpuHooks {
  static void OnThunk(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* user) {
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
  static uint64_t Caller(Cpu& cpu, Cpu::Engine& engine) {
    uint64_t caller = 0;
    if (const uint8_t* at = cpu.HostView(engine.Sp(), 8)) {
      std::memcpy(&caller, at, engine.mode == CpuMode::kX64 ? 8 : 4);
    }
    return caller;
  }

  // A port or MMIO access of the running call, made by the instruction at `pc`: past the call's
  // bound the call ends as a hang, however few instructions its loop takes.
  static void CountAccess(Cpu& cpu, uint64_t pc) {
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
  static CallOutcome Stopped(Cpu& cpu, CallOutcome::End end, uint64_t pc, std::string what) {
    CallOutcome outcome;
    outcome.end = end;
    outcome.address = pc;
    outcome.where = cpu.Describe(pc);
    outcome.what = std::move(what);
    return outcome;
  }
  static CallOutcome Fault(Cpu& cpu, uint64_t pc, std::string what) {
    return Stopped(cpu, CallOutcome::End::kFault, pc, std::move(what));
  }

  static void OnBlock(uc_engine* /*uc*/, uint64_t address, uint32_t size, void* user) {
    auto& engine = *static_cast<Cpu::Engine*>(user);
    Cpu& cpu = *engine.cpu;
    if (cpu.running_.empty() || address - Cpu::kThunkBase < Cpu::kThunkSize + kPage) {
      return;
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

  static bool OnInvalid(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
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
    CallOutcome fault =
        Fault(cpu, address, fmt::format("{} 0x{:X} ({} bytes)", what, address, size));
    if (!fetch) {
      fault.address = kAddressAfterStop;
    }
    cpu.Stop(cpu.running_.size() - 1, fault);
    return false;
  }

  // A processor exception or software interrupt: firmware that is running has no handler the
  // simulator models, so the call ends as the module's fault, named by its vector.
  static void OnInterrupt(uc_engine* /*uc*/, uint32_t vector, void* user) {
    auto& engine = *static_cast<Cpu::Engine*>(user);
    Cpu& cpu = *engine.cpu;
    if (cpu.running_.empty()) {
      return;
    }
    cpu.Stop(cpu.running_.size() - 1,
             Fault(cpu, engine.Pc(), fmt::format("{} (vector {})", VectorName(vector), vector)));
  }

  static const char* VectorName(uint32_t vector) {
    switch (vector) {
    case kDivideError:
      return "divide error (#DE)";
    case kDebug:
      return "debug exception (#DB)";
    case kBreakpoint:
      return "breakpoint (INT3)";
    case kOverflow:
      return "overflow (INTO)";
    case kBoundRange:
      return "bound range exceeded (#BR)";
    case kInvalidOpcode:
      return "invalid opcode (#UD)";
    case kGeneralProtection:
      return "general protection fault (#GP)";
    case kPageFault:
      return "page fault (#PF)";
    default:
      return "interrupt";
    }
  }

  static void OnWatch(uc_engine* /*uc*/, uc_mem_type /*type*/, uint64_t /*address*/, int /*size*/,
                      int64_t /*value*/, void* /*user*/) {}

  // A data access of SMM code, while the core watches it.
  static void OnSmmData(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
                        int64_t /*value*/, void* user) {
    auto& engine = *static_cast<Cpu::Engine*>(user);
    Cpu& cpu = *engine.cpu;
    if (!cpu.watch_ || cpu.running_.empty() ||
        Arena::InSmram(address, static_cast<unsigned>(size)) ||
        cpu.mmio_.Holds(address, static_cast<unsigned>(size))) {
      return;
    }
    cpu.ReportSmm({type == UC_MEM_WRITE ? Cpu::SmmEvent::Kind::kWrite : Cpu::SmmEvent::Kind::kRead,
                   engine.Pc(), address, static_cast<unsigned>(size)});
  }

  static void OnIoSite(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* user) {
    static_cast<Cpu::Engine*>(user)->cpu->io_pc_ = address;
  }

  // The trace of a port access from a real image carries the IN or OUT instruction.
  struct IoScope {
    IoScope(Cpu& cpu, Cpu::Engine& engine) : trace(cpu.trace_) {
      trace.current_pc = cpu.io_pc_;
      trace.current_instruction = cpu.Instruction(engine.mode, cpu.io_pc_);
    }
    ~IoScope() {
      trace.current_pc = 0;
      trace.current_instruction = nullptr;
    }
    Trace& trace;
  };

  static uint32_t OnIn(uc_engine* /*uc*/, uint32_t port, int size, void* user) {
    auto& engine = *static_cast<Cpu::Engine*>(user);
    CountAccess(*engine.cpu, engine.cpu->io_pc_);
    IoScope scope(*engine.cpu, engine);
    return engine.cpu->ports_.Read(static_cast<uint16_t>(port), static_cast<unsigned>(size),
                                   AccessPath::kDirect);
  }

  static void OnOut(uc_engine* /*uc*/, uint32_t port, int size, uint32_t value, void* user) {
    auto& engine = *static_cast<Cpu::Engine*>(user);
    CountAccess(*engine.cpu, engine.cpu->io_pc_);
    IoScope scope(*engine.cpu, engine);
    engine.cpu->ports_.Write(static_cast<uint16_t>(port), static_cast<unsigned>(size), value,
                             AccessPath::kDirect);
  }

  static uint64_t OnMmioRead(uc_engine* /*uc*/, uint64_t offset, unsigned size, void* user) {
    auto& window = *static_cast<Cpu::MmioWindow*>(user);
    Cpu& cpu = *window.engine->cpu;
    CountAccess(cpu, window.engine->Pc());
    cpu.trace_.current_pc = window.engine->Pc();
    const uint64_t value = cpu.mmio_.Read(window.base + offset, size, AccessPath::kDirect);
    cpu.trace_.current_pc = 0;
    return value;
  }

  static void OnMmioWrite(uc_engine* /*uc*/, uint64_t offset, unsigned size, uint64_t value,
                          void* user) {
    auto& window = *static_cast<Cpu::MmioWindow*>(user);
    Cpu& cpu = *window.engine->cpu;
    CountAccess(cpu, window.engine->Pc());
    cpu.trace_.current_pc = window.engine->Pc();
    cpu.mmio_.Write(window.base + offset, size, value, AccessPath::kDirect);
    cpu.trace_.current_pc = 0;
  }
};

Cpu::Cpu(Trace& trace, PortBus& ports, MmioBus& mmio) : trace_(trace), ports_(ports), mmio_(mmio) {
  try {
    for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
      host_mappings_.emplace_back(MapHost(StackBase(depth), kStackSize), kStackSize);
    }
    auto* thunks = static_cast<uint8_t*>(MapHost(kThunkBase, kThunkSize + kPage));
    host_mappings_.emplace_back(thunks, kThunkSize + kPage);
    // Each thunk is a RET: the hook on its address runs the service first. The sentinels, where
    // calls from the simulator return, are HLT and never execute.
    std::memset(thunks, 0xCC, kThunkSize);
    for (uint64_t at = 0; at < kThunkSize; at += kThunkStride) {
      thunks[at] = 0xC3;
    }
    std::memset(thunks + kThunkSize, 0xF4, kPage);
  } catch (...) {
    for (const auto& [address, size] : host_mappings_) {
      munmap(address, size);
    }
    throw;
  }
}

Cpu::~Cpu() {
  for (Engine* engine : {x64_.get(), ia32_.get()}) {
    if (engine == nullptr) {
      continue;
    }
    for (uc_context* context : engine->saved) {
      if (context != nullptr) {
        uc_context_free(context);
      }
    }
    uc_close(engine->uc);
    cs_close(&engine->disassembler);
  }
  for (const auto& [address, size] : host_mappings_) {
    munmap(address, size);
  }
}

Cpu::Engine& Cpu::EngineFor(CpuMode mode) {
  std::unique_ptr<Engine>& slot = mode == CpuMode::kX64 ? x64_ : ia32_;
  if (slot) {
    return *slot;
  }
  auto engine = std::make_unique<Engine>();
  engine->cpu = this;
  engine->mode = mode;
  Check(uc_open(UC_ARCH_X86, mode == CpuMode::kX64 ? UC_MODE_64 : UC_MODE_32, &engine->uc),
        "uc_open");
  if (cs_open(CS_ARCH_X86, mode == CpuMode::kX64 ? CS_MODE_64 : CS_MODE_32,
              &engine->disassembler) != CS_ERR_OK) {
    uc_close(engine->uc);
    throw std::runtime_error("cannot open the disassembler");
  }
  engine->saved.assign(kMaxDepth, nullptr);
  uc_engine* uc = engine->uc;
  Engine* user = engine.get();

  Check(uc_mem_map_ptr(uc, Arena::kBase, Arena::kSize, UC_PROT_ALL,
                       reinterpret_cast<void*>(Arena::kBase)),
        "mapping the arena");
  for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
    Check(uc_mem_map_ptr(uc, StackBase(depth), kStackSize, UC_PROT_READ | UC_PROT_WRITE,
                         reinterpret_cast<void*>(StackBase(depth))),
          "mapping a stack");
  }
  Check(uc_mem_map_ptr(uc, kThunkBase, kThunkSize + kPage, UC_PROT_READ | UC_PROT_EXEC,
                       reinterpret_cast<void*>(kThunkBase)),
        "mapping the thunks");
  if (flash_size_ != 0) {
    Check(uc_mem_map_ptr(uc, flash_base_, flash_size_, UC_PROT_READ | UC_PROT_EXEC, flash_host_),
          "mapping the flash");
  }
  // The MMIO windows, in whole pages; an address inside a page that no device claims reads all
  // ones, as on the bus.
  for (const auto& window : mmio_.Windows()) {
    const uint64_t first = window.base & ~(kPage - 1);
    const uint64_t end = (window.base + window.size + kPage - 1) & ~(kPage - 1);
    mmio_windows_.push_back(std::make_unique<MmioWindow>(MmioWindow{user, first}));
    MmioWindow* data = mmio_windows_.back().get();
    Check(uc_mmio_map(uc, first, end - first, CpuHooks::OnMmioRead, data, CpuHooks::OnMmioWrite,
                      data),
          "mapping an MMIO window");
  }

  if (mode == CpuMode::kX64) {
    // SSE on, as firmware leaves it for DXE: CR4.OSFXSR and OSXMMEXCPT.
    uint64_t cr4 = 0;
    uc_reg_read(uc, UC_X86_REG_CR4, &cr4);
    cr4 |= (1u << 9) | (1u << 10);
    uc_reg_write(uc, UC_X86_REG_CR4, &cr4);
  }

  uc_hook hook;
  Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(CpuHooks::OnThunk), user,
                    kThunkBase, kThunkBase + kThunkSize - 1),
        "hooking the thunks");
  Check(
      uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(CpuHooks::OnBlock), user, 1, 0),
      "hooking blocks");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(CpuHooks::OnInterrupt), user,
                    1, 0),
        "hooking exceptions");
  Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(CpuHooks::OnInvalid),
                    user, 1, 0),
        "hooking invalid accesses");
  // A data-access hook, however narrow, makes the emulator keep the instruction pointer exact at
  // every access, so that a fault names the instruction that made it. It watches one address no
  // code touches: the last byte of the sentinel page.
  Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(CpuHooks::OnWatch), user, kSentinelBase + kPage - 1,
                    kSentinelBase + kPage - 1),
        "keeping the instruction pointer exact");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(CpuHooks::OnIn), user, 1, 0,
                    UC_X86_INS_IN),
        "hooking IN");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(CpuHooks::OnOut), user, 1, 0,
                    UC_X86_INS_OUT),
        "hooking OUT");
  // IN and OUT sites of code added before this engine existed.
  slot = std::move(engine);
  // The SMM data watch stays hooked for the engine's life and answers only while the core
  // watches: adding and removing a hook around every SMI would throw away every translated block
  // each time.
  HookSmmData(*slot);
  for (const Code& code : code_) {
    if (code.mode == mode) {
      HookIoSites(*slot, code);
    }
  }
  return *slot;
}

uint64_t Cpu::AddThunk(CpuMode mode, ThunkInvoker invoke, void* service, std::string name) {
  if ((thunks_.size() + 1) * kThunkStride > kThunkSize) {
    throw std::runtime_error("out of thunk space");
  }
  thunks_.push_back(Thunk{mode, invoke, service, std::move(name)});
  return kThunkBase + (thunks_.size() - 1) * kThunkStride;
}

void Cpu::MapFlash(uint64_t base, std::span<const uint8_t> bytes) {
  if (flash_size_ != 0) {
    throw std::logic_error("the flash is mapped once");
  }
  if ((base & (kPage - 1)) != 0 || bytes.empty()) {
    throw std::runtime_error(fmt::format("cannot map flash at 0x{:X}", base));
  }
  const uint64_t size = (bytes.size() + kPage - 1) & ~(kPage - 1);
  if (base + size > (1ull << 32)) {
    throw std::runtime_error(
        fmt::format("flash at 0x{:X} of 0x{:X} bytes runs past 4 GiB", base, bytes.size()));
  }
  void* host = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (host == MAP_FAILED) {
    throw std::runtime_error("cannot allocate the flash");
  }
  std::memset(host, 0xFF, size); // erased flash
  std::memcpy(host, bytes.data(), bytes.size());
  mprotect(host, size, PROT_READ);
  host_mappings_.emplace_back(host, size);
  flash_base_ = base;
  flash_size_ = size;
  flash_host_ = static_cast<uint8_t*>(host);
  for (Engine* engine : {x64_.get(), ia32_.get()}) {
    if (engine != nullptr) {
      Check(uc_mem_map_ptr(engine->uc, base, size, UC_PROT_READ | UC_PROT_EXEC, host),
            "mapping the flash");
    }
  }
}

bool Cpu::InFlash(uint64_t address) const {
  return flash_size_ != 0 && address >= flash_base_ && address - flash_base_ < flash_size_;
}

void Cpu::AddCode(CpuMode mode, uint64_t base, uint64_t size, std::string label,
                  std::vector<std::pair<uint64_t, uint64_t>> executable) {
  code_.push_back(Code{mode, base, size, std::move(label), std::move(executable)});
  Engine* engine = mode == CpuMode::kX64 ? x64_.get() : ia32_.get();
  if (engine != nullptr) {
    HookIoSites(*engine, code_.back());
  }
}

// Every IN and OUT instruction of the code's executable ranges gets a hook that notes its
// address, because the emulator reports a port access without the instruction that made it.
void Cpu::HookIoSites(Engine& engine, const Code& code) {
  cs_insn* insn = cs_malloc(engine.disassembler);
  for (const auto& [start, length] : code.executable) {
    const uint8_t* bytes = HostView(start, length);
    if (bytes == nullptr) {
      continue;
    }
    size_t left = length;
    uint64_t address = start;
    while (left > 0) {
      const uint8_t* at = bytes + (address - start);
      if (!cs_disasm_iter(engine.disassembler, &at, &left, &address, insn)) {
        ++address; // not an instruction: padding or data; resynchronise on the next byte
        --left;
        continue;
      }
      if (insn->id == X86_INS_IN || insn->id == X86_INS_OUT) {
        uc_hook hook;
        Check(uc_hook_add(engine.uc, &hook, UC_HOOK_CODE,
                          reinterpret_cast<void*>(CpuHooks::OnIoSite), &engine, insn->address,
                          insn->address),
              "hooking an IN or OUT instruction");
      }
    }
  }
  cs_free(insn, 1);
}

bool Cpu::Shared(uint64_t address, uint64_t size) const {
  auto inside = [&](uint64_t base, uint64_t length) {
    return address >= base && address - base <= length && size <= length - (address - base);
  };
  if (inside(Arena::kBase, Arena::kSize)) {
    return true;
  }
  for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
    if (inside(StackBase(depth), kStackSize)) {
      return true;
    }
  }
  return false;
}

const uint8_t* Cpu::HostView(uint64_t address, uint64_t size) const {
  if (Shared(address, size)) {
    return reinterpret_cast<const uint8_t*>(address);
  }
  if (flash_size_ != 0 && address >= flash_base_ && address - flash_base_ <= flash_size_ &&
      size <= flash_size_ - (address - flash_base_)) {
    return flash_host_ + (address - flash_base_);
  }
  return nullptr;
}

uint64_t Cpu::ReserveArgument(size_t size) {
  reserved_ = (reserved_ + size + 15) & ~uint64_t{15};
  if (reserved_ > (smm_ ? kSmmStackSize : kStackSize) / 4) {
    throw std::logic_error("argument buffers too large for the guest stack");
  }
  return CallStackTop(depth_) - reserved_;
}

void Cpu::SetSmm(bool in_smm, bool watch) {
  smm_ = in_smm;
  if (watch == watch_) {
    return;
  }
  watch_ = watch;
  smm_outside_ = false;
  smm_last_block_ = {};
}

void Cpu::HookSmmData(Engine& engine) {
  uc_hook hook;
  Check(uc_hook_add(engine.uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(CpuHooks::OnSmmData), &engine, 1, 0),
        "watching SMM data accesses");
  smm_data_hooks_.emplace_back(&engine, hook);
}

void Cpu::ReportSmm(const SmmEvent& event) {
  if (on_smm_event) {
    on_smm_event(event);
  }
}

// SMM code is watched block by block: the first block of each run outside SMRAM is a fetch
// outside it, reported with the instruction that left SMRAM (the last one of the block before).
// Thunks are the core's to judge: each is reported when reached.
void Cpu::WatchBlock(Engine& engine, uint64_t address, uint32_t size) {
  const bool inside = Arena::InSmram(address, size);
  if (!inside && !smm_outside_) {
    const auto [block, block_size] = smm_last_block_;
    ReportSmm({SmmEvent::Kind::kFetch, block != 0 ? LastInstruction(engine, block, block_size) : 0,
               address, 0});
  }
  smm_outside_ = !inside;
  smm_last_block_ = {address, size};
}

uint64_t Cpu::LastInstruction(Engine& engine, uint64_t address, uint32_t size) {
  const uint64_t key = address ^ (static_cast<uint64_t>(size) << 48);
  auto it = last_instruction_.find(key);
  if (it != last_instruction_.end()) {
    return it->second;
  }
  uint64_t last = address;
  if (const uint8_t* at = HostView(address, size)) {
    cs_insn* insn = cs_malloc(engine.disassembler);
    size_t left = size;
    uint64_t pc = address;
    while (left > 0 && cs_disasm_iter(engine.disassembler, &at, &left, &pc, insn)) {
      last = insn->address;
    }
    cs_free(insn, 1);
  }
  return last_instruction_.emplace(key, last).first->second;
}

void Cpu::Stop(size_t level, CallOutcome outcome) {
  Running& running = running_[level];
  if (!running.stop) {
    running.stop = std::move(outcome);
  }
  uc_emu_stop(running.engine->uc);
}

unsigned Cpu::CountInstructions(Engine& engine, uint64_t address, uint32_t size) {
  auto& cache = block_instructions_[engine.Index()];
  const uint64_t key = address ^ (static_cast<uint64_t>(size) << 48);
  auto it = cache.find(key);
  if (it != cache.end()) {
    return it->second;
  }
  unsigned count = 0;
  if (const uint8_t* at = HostView(address, size)) {
    cs_insn* insn = cs_malloc(engine.disassembler);
    size_t left = size;
    uint64_t pc = address;
    while (left > 0 && cs_disasm_iter(engine.disassembler, &at, &left, &pc, insn)) {
      ++count;
    }
    cs_free(insn, 1);
  }
  cache.emplace(key, count);
  return count;
}

const char* Cpu::Instruction(CpuMode mode, uint64_t address) {
  auto& cache = instruction_text_[mode == CpuMode::kX64 ? 0 : 1];
  auto it = cache.find(address);
  if (it != cache.end()) {
    return it->second.c_str();
  }
  std::string text = "?";
  Engine& engine = EngineFor(mode);
  size_t available = 15; // the longest x86 instruction
  while (available > 0 && HostView(address, available) == nullptr) {
    --available;
  }
  if (available > 0) {
    cs_insn* insn = nullptr;
    const size_t n =
        cs_disasm(engine.disassembler, HostView(address, available), available, address, 1, &insn);
    if (n == 1) {
      text = insn->op_str[0] != '\0' ? fmt::format("{} {}", insn->mnemonic, insn->op_str)
                                     : std::string(insn->mnemonic);
    }
    if (insn != nullptr) {
      cs_free(insn, n);
    }
  }
  return cache.emplace(address, std::move(text)).first->second.c_str();
}

std::string Cpu::Describe(uint64_t address) const {
  if (address >= kThunkBase && address - kThunkBase < kThunkSize) {
    const uint64_t index = (address - kThunkBase) / kThunkStride;
    return index < thunks_.size() ? "thunk " + thunks_[index].name : fmt::format("0x{:X}", address);
  }
  for (auto it = code_.rbegin(); it != code_.rend(); ++it) {
    if (address >= it->base && address - it->base < it->size) {
      return fmt::format("{}+0x{:X}", it->label, address - it->base);
    }
  }
  if (InFlash(address)) {
    return fmt::format("flash 0x{:X}", address);
  }
  return fmt::format("0x{:X}", address);
}

CallOutcome Cpu::Call(CpuMode mode, uint64_t function, std::span<const uint64_t> args,
                      uint64_t budget) {
  const uint64_t reserved = reserved_;
  reserved_ = 0;
  Engine& engine = EngineFor(mode);
  if (depth_ >= kMaxDepth) {
    throw std::runtime_error("calls into module code nested too deep");
  }
  const bool nested = !running_.empty();
  if (nested && running_.back().engine != &engine) {
    throw std::logic_error("a call into module code nested across processor modes");
  }
  const unsigned depth = depth_;
  if (nested) {
    if (engine.saved[depth] == nullptr) {
      Check(uc_context_alloc(engine.uc, &engine.saved[depth]), "uc_context_alloc");
    }
    Check(uc_context_save(engine.uc, engine.saved[depth]), "uc_context_save");
  }

  // The frame: buffers the call takes by pointer at the top of the stack, then the arguments
  // and the return address, which is this depth's sentinel.
  const uint64_t sentinel = kSentinelBase + depth * kSentinelStride;
  const uint64_t top = CallStackTop(depth) - reserved;
  if (mode == CpuMode::kX64) {
    static constexpr int kRegisters[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                         UC_X86_REG_R9};
    const size_t on_stack = args.size() > 4 ? args.size() - 4 : 0;
    const uint64_t frame = (top - 32 - 8 * on_stack) & ~uint64_t{15};
    const uint64_t rsp = frame - 8; // at entry RSP is 8 off 16-byte alignment
    // The stack is the simulator's own memory at the same address, written in place (through
    // the emulator, each write would be checked for code to invalidate).
    std::memcpy(reinterpret_cast<void*>(rsp), &sentinel, 8);
    for (size_t i = 0; i < args.size(); ++i) {
      if (i < 4) {
        Check(uc_reg_write(engine.uc, kRegisters[i], &args[i]), "writing an argument");
      } else {
        std::memcpy(reinterpret_cast<void*>(rsp + 8 + 8 * i), &args[i], 8);
      }
    }
    Check(uc_reg_write(engine.uc, UC_X86_REG_RSP, &rsp), "writing RSP");
  } else {
    const uint64_t frame = (top - 4 * args.size()) & ~uint64_t{15};
    const uint64_t esp = frame - 4;
    const uint32_t ret = static_cast<uint32_t>(sentinel);
    std::memcpy(reinterpret_cast<void*>(esp), &ret, 4);
    for (size_t i = 0; i < args.size(); ++i) {
      const uint32_t value = static_cast<uint32_t>(args[i]);
      std::memcpy(reinterpret_cast<void*>(frame + 4 * i), &value, 4);
    }
    Check(uc_reg_write(engine.uc, UC_X86_REG_ESP, &esp), "writing ESP");
  }

  running_.push_back(Running{.engine = &engine, .budget = budget != 0 ? budget : default_budget_});
  ++depth_;
  const uc_err err = uc_emu_start(engine.uc, function, sentinel, 0, 0);
  --depth_;
  Running running = std::move(running_.back());
  running_.pop_back();

  CallOutcome outcome;
  if (running.stop) {
    outcome = *running.stop;
    if (outcome.address == kAddressAfterStop) {
      outcome.address = engine.Pc();
      outcome.where = Describe(outcome.address);
    }
  } else if (err != UC_ERR_OK) {
    const uint64_t pc = engine.Pc();
    outcome = CpuHooks::Fault(*this, pc, uc_strerror(err));
  } else if (engine.Pc() != sentinel) {
    // The emulator stops after a HLT: with no interrupt the simulator would deliver, the
    // processor would wait there forever.
    const uint64_t pc = engine.Pc();
    const uint8_t* before = HostView(pc - 1, 1);
    outcome = before != nullptr && *before == kHlt
                  ? CpuHooks::Stopped(*this, CallOutcome::End::kHang, pc - 1,
                                      "halted (HLT) with no interrupt to wake it")
                  : CpuHooks::Fault(*this, pc, "stopped before returning");
  } else if (mode == CpuMode::kX64) {
    uc_reg_read(engine.uc, UC_X86_REG_RAX, &outcome.value);
  } else {
    uint64_t low = 0;
    uint64_t high = 0;
    uc_reg_read(engine.uc, UC_X86_REG_EAX, &low);
    uc_reg_read(engine.uc, UC_X86_REG_EDX, &high);
    outcome.value = (low & 0xFFFFFFFF) | ((high & 0xFFFFFFFF) << 32);
  }
  outcome.instructions = running.instructions;

  if (nested) {
    Check(uc_context_restore(engine.uc, engine.saved[depth]), "uc_context_restore");
    if (!outcome.Returned()) {
      nested_stop_ = outcome;
    }
  }
  if (running.exception) {
    std::rethrow_exception(running.exception);
  }
  return outcome;
}

} // namespace sim
