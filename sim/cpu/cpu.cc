#include "sim/cpu/cpu.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "sim/base/arena.h"
#include "sim/base/trace.h"
#include "sim/cpu/cpu_engine.h"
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

constexpr uint8_t kHlt = 0xF4;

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

// The store lives as long as the process: the engines are not closed at exit (Unicorn 2.0.1's
// uc_close loses the code bitmaps of pages that code wrote to).
Cpu::Store& Cpu::TheStore() {
  static Store& store = *new Store;
  return store;
}

Cpu::Cpu(Trace& trace, PortBus& ports, MmioBus& mmio)
    : trace_(trace), ports_(ports), mmio_(mmio), store_(TheStore()) {
  if (store_.owner != nullptr) {
    throw std::logic_error("a second board's CPU while another board's is in use");
  }
  if (!store_.mapped) {
    for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
      MapHost(StackBase(depth), kStackSize);
    }
    auto* thunks = static_cast<uint8_t*>(MapHost(kThunkBase, kThunkSize + kPage));
    // Each thunk is a RET: the hook on its address runs the service first. The sentinels, where
    // calls from the simulator return, are HLT and never execute.
    std::memset(thunks, 0xCC, kThunkSize);
    for (uint64_t at = 0; at < kThunkSize; at += kThunkStride) {
      thunks[at] = 0xC3;
    }
    std::memset(thunks + kThunkSize, 0xF4, kPage);
    store_.mapped = true;
  } else {
    // Nothing of an earlier board's calls is left on the stacks.
    for (unsigned depth = 0; depth < kMaxDepth; ++depth) {
      std::memset(reinterpret_cast<void*>(StackBase(depth)), 0, kStackSize);
    }
  }
  store_.owner = this;
}

Cpu::~Cpu() {
  for (std::unique_ptr<Engine>& engine : store_.engines) {
    if (engine && engine->cpu == this) {
      engine->cpu = nullptr;
    }
  }
  store_.owner = nullptr;
}

Cpu::Engine& Cpu::EngineFor(CpuMode mode, unsigned depth) {
  std::unique_ptr<Engine>& slot = store_.engines[Store::Slot(mode, depth)];
  if (slot) {
    if (slot->cpu != this) {
      Bind(*slot);
    }
    return *slot;
  }
  auto engine = std::make_unique<Engine>();
  engine->mode = mode;
  engine->depth = depth;
  Check(uc_open(UC_ARCH_X86, mode == CpuMode::kX64 ? UC_MODE_64 : UC_MODE_32, &engine->uc),
        "uc_open");
  if (cs_open(CS_ARCH_X86, mode == CpuMode::kX64 ? CS_MODE_64 : CS_MODE_32,
              &engine->disassembler) != CS_ERR_OK) {
    uc_close(engine->uc);
    throw std::runtime_error("cannot open the disassembler");
  }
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
  if (store_.flash_size != 0) {
    Check(uc_mem_map_ptr(uc, store_.flash_base, store_.flash_size, UC_PROT_READ | UC_PROT_EXEC,
                         store_.flash_host),
          "mapping the flash");
  }

  if (mode == CpuMode::kX64) {
    // SSE on, as firmware leaves it for DXE: CR4.OSFXSR and OSXMMEXCPT.
    uint64_t cr4 = 0;
    uc_reg_read(uc, UC_X86_REG_CR4, &cr4);
    cr4 |= (1u << 9) | (1u << 10);
    uc_reg_write(uc, UC_X86_REG_CR4, &cr4);
  }
  // No exit address: a hook at the sentinels ends a call.
  Check(uc_ctl_exits_enable(uc), "enabling exits");
  Check(uc_ctl_set_exits(uc, nullptr, 0), "setting no exit");
  Check(uc_context_alloc(uc, &engine->power_on), "uc_context_alloc");
  Check(uc_context_save(uc, engine->power_on), "uc_context_save");

  uc_hook hook;
  Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(CpuHooks::OnThunk), user,
                    kThunkBase, kThunkBase + kThunkSize - 1),
        "hooking the thunks");
  Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(CpuHooks::OnSentinel), user,
                    kSentinelBase, kSentinelBase + kMaxDepth * kSentinelStride - 1),
        "hooking the sentinels");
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
  // The SMM data watch stays hooked for the engine's life and answers only while the core
  // watches: adding and removing a hook around every SMI would throw away every translated block
  // each time.
  HookSmmData(*engine);
  slot = std::move(engine);
  Bind(*slot);
  return *slot;
}

void Cpu::Bind(Engine& engine) {
  engine.cpu = this;
  Check(uc_context_restore(engine.uc, engine.power_on), "uc_context_restore");
  engine.restart.reset();
  engine.last_checked = {};
  // Blocks an earlier board ran outside its loaded code were translated from bytes that may be
  // anything now.
  for (const auto& [address, size] : engine.foreign) {
    ForgetCode(engine, address, address + size);
  }
  engine.foreign.clear();
  for (auto& [start, code] : engine.code) {
    code.checked = false;
  }
  SyncMmioWindows(engine);
  for (const Code& code : code_) {
    if (code.mode == engine.mode) {
      AdoptCode(engine, code);
    }
  }
}

// The MMIO windows, in whole pages; an address inside a page that no device claims reads all
// ones, as on the bus.
void Cpu::SyncMmioWindows(Engine& engine) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& window : mmio_.Windows()) {
    const uint64_t first = window.base & ~(kPage - 1);
    const uint64_t end = (window.base + window.size + kPage - 1) & ~(kPage - 1);
    ranges.emplace_back(first, end);
  }
  if (ranges == engine.window_ranges) {
    return;
  }
  for (const auto& [first, end] : engine.window_ranges) {
    Check(uc_mem_unmap(engine.uc, first, end - first), "unmapping an MMIO window");
  }
  engine.windows.clear();
  engine.window_ranges.clear();
  for (const auto& [first, end] : ranges) {
    engine.windows.push_back(std::make_unique<MmioWindow>(MmioWindow{&engine, first}));
    MmioWindow* data = engine.windows.back().get();
    Check(uc_mmio_map(engine.uc, first, end - first, CpuHooks::OnMmioRead, data,
                      CpuHooks::OnMmioWrite, data),
          "mapping an MMIO window");
    engine.window_ranges.emplace_back(first, end);
  }
}

uint64_t Cpu::AddThunk(CpuMode mode, ThunkInvoker invoke, void* service, std::string name) {
  if ((thunks_.size() + 1) * kThunkStride > kThunkSize) {
    throw std::runtime_error("out of thunk space");
  }
  thunks_.push_back(Thunk{mode, invoke, service, std::move(name)});
  return kThunkBase + (thunks_.size() - 1) * kThunkStride;
}

void Cpu::MapFlash(uint64_t base, std::span<const uint8_t> bytes) {
  if (flash_mapped_) {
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
  // The engines keep the flash of the board before when it lies where this one does: its bytes
  // are replaced, and what was translated from bytes that changed is forgotten.
  if (store_.flash_host != nullptr && (store_.flash_base != base || store_.flash_size != size)) {
    for (std::unique_ptr<Engine>& engine : store_.engines) {
      if (engine) {
        ForgetCode(*engine, store_.flash_base, store_.flash_base + store_.flash_size);
        Check(uc_mem_unmap(engine->uc, store_.flash_base, store_.flash_size), "unmapping flash");
      }
    }
    munmap(store_.flash_host, store_.flash_size);
    store_.flash_host = nullptr;
  }
  if (store_.flash_host == nullptr) {
    void* host = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (host == MAP_FAILED) {
      throw std::runtime_error("cannot allocate the flash");
    }
    store_.flash_host = static_cast<uint8_t*>(host);
    store_.flash_base = base;
    store_.flash_size = size;
    for (std::unique_ptr<Engine>& engine : store_.engines) {
      if (engine) {
        Check(uc_mem_map_ptr(engine->uc, base, size, UC_PROT_READ | UC_PROT_EXEC, host),
              "mapping the flash");
      }
    }
  }
  // The volume, then erased flash to the end of the last page.
  uint8_t* host = store_.flash_host;
  const bool same =
      std::memcmp(host, bytes.data(), bytes.size()) == 0 &&
      std::all_of(host + bytes.size(), host + size, [](uint8_t b) { return b == 0xFF; });
  if (!same) {
    mprotect(host, size, PROT_READ | PROT_WRITE);
    std::memcpy(host, bytes.data(), bytes.size());
    std::memset(host + bytes.size(), 0xFF, size - bytes.size());
    mprotect(host, size, PROT_READ);
    for (std::unique_ptr<Engine>& engine : store_.engines) {
      if (engine) {
        ForgetCode(*engine, base, base + size);
      }
    }
  }
  flash_mapped_ = true;
  flash_base_ = base;
  flash_size_ = size;
  flash_host_ = store_.flash_host;
}

bool Cpu::InFlash(uint64_t address) const {
  return flash_size_ != 0 && address >= flash_base_ && address - flash_base_ < flash_size_;
}

void Cpu::AddCode(CpuMode mode, uint64_t base, uint64_t size, std::string label,
                  std::vector<std::pair<uint64_t, uint64_t>> executable, uint64_t rva_base,
                  const std::string& companion) {
  code_.push_back(Code{mode, base, size, std::move(label), std::move(executable), rva_base,
                       companion.empty() ? nullptr : SourceLines::Open(companion)});
  where_.clear(); // an address may lie in the new code now
  for (std::unique_ptr<Engine>& engine : store_.engines) {
    if (engine && engine->cpu == this && engine->mode == mode) {
      AdoptCode(*engine, code_.back());
    }
  }
}

void Cpu::AdoptCode(Engine& engine, const Code& code) {
  for (const auto& [start, length] : code.executable) {
    const uint8_t* bytes = HostView(start, length);
    if (bytes == nullptr) {
      continue;
    }
    auto it = engine.code.find(start);
    // Where the range lies in its image, for the edges of its blocks: the same on every board
    // that loads the image, wherever it loads it.
    const uint64_t place = (std::hash<std::string>{}(code.label) << 20) + (start - code.base);
    if (it != engine.code.end() && !it->second.written && it->second.bytes.size() == length &&
        std::memcmp(it->second.bytes.data(), bytes, length) == 0) {
      it->second.checked = true;
      it->second.place = place;
      if (engine.last_checked.first == start) {
        engine.last_place = place;
      }
      continue;
    }
    ForgetCode(engine, start, start + length);
    TranslatedCode& translated = engine.code[start];
    translated.place = place;
    translated.bytes.assign(bytes, bytes + length);
    translated.checked = true;
    Check(uc_hook_add(engine.uc, &translated.write_hook, UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(CpuHooks::OnCodeWrite), &engine, start,
                      start + length - 1),
          "watching code for writes");
    HookIoSites(engine, start, length, bytes);
  }
}

void Cpu::ForgetCode(Engine& engine, uint64_t start, uint64_t end) {
  // Every entry that overlaps the range goes, with what was translated from it.
  auto it = engine.code.upper_bound(start);
  if (it != engine.code.begin()) {
    --it;
  }
  while (it != engine.code.end() && it->first < end) {
    const uint64_t entry_end = it->first + it->second.bytes.size();
    if (entry_end <= start) {
      ++it;
      continue;
    }
    uc_ctl_remove_cache(engine.uc, it->first, entry_end);
    uc_hook_del(engine.uc, it->second.write_hook);
    it = engine.code.erase(it);
  }
  uc_ctl_remove_cache(engine.uc, start, end);
  engine.last_checked = {};
  engine.block_instructions.clear();
  engine.instruction_text.clear();
  engine.last_instruction.clear();
}

bool Cpu::StillTranslated(Engine& engine, uint64_t address, uint32_t size) {
  auto [first, end] = engine.last_checked;
  if (address - first < end - first) {
    engine.block_place = engine.last_place + (address - first);
    return true;
  }
  auto it = engine.code.upper_bound(address);
  if (it == engine.code.begin() ||
      address - std::prev(it)->first >= std::prev(it)->second.bytes.size()) {
    // Not loaded code: translated from whatever lies there now, and forgotten for the next board.
    engine.foreign.emplace(address, size);
    engine.block_place = 0;
    return true;
  }
  --it;
  TranslatedCode& code = it->second;
  if (!code.checked) {
    const uint8_t* bytes = HostView(it->first, code.bytes.size());
    if (code.written || bytes == nullptr ||
        std::memcmp(bytes, code.bytes.data(), code.bytes.size()) != 0) {
      return false;
    }
    code.checked = true;
  }
  engine.last_checked = {it->first, it->first + code.bytes.size()};
  engine.last_place = code.place;
  engine.block_place = code.place + (address - it->first);
  return true;
}

void Cpu::CountEdges(std::span<uint8_t> counters) {
  TheStore().edge_counters = counters;
}

void Cpu::CollectCoverage(CodeCoverage* sink) {
  TheStore().coverage = sink;
}

void Cpu::SetDebugger(Debugger* debugger, CpuMode mode) {
  TheStore().debugger = debugger;
  TheStore().debug_mode = mode;
}

const Cpu::Code* Cpu::CodeAt(uint64_t address) const {
  for (auto it = code_.rbegin(); it != code_.rend(); ++it) {
    if (address >= it->base && address - it->base < it->size) {
      return &*it;
    }
  }
  return nullptr;
}

void Cpu::CoverBlock(uint64_t address, uint32_t size) {
  const Code* code = CodeAt(address);
  if (code == nullptr || code->lines == nullptr) {
    return;
  }
  Block& block = (*store_.coverage)[code->lines->Path()][address - code->rva_base];
  block.size = std::max(block.size, size);
  ++block.count;
}

std::optional<SourcePlace> Cpu::SourceOf(uint64_t address) const {
  const Code* code = CodeAt(address);
  if (code == nullptr || code->lines == nullptr || address < code->rva_base) {
    return std::nullopt;
  }
  return code->lines->At(address - code->rva_base);
}

// The block about to run, as an edge from the call's block before it.
void Cpu::CountEdge(Engine& engine) {
  // The block's place, mixed (the finalizer of SplitMix64): nearby offsets land far apart.
  uint64_t name = engine.block_place;
  name = (name ^ (name >> 30)) * 0xBF58476D1CE4E5B9;
  name = (name ^ (name >> 27)) * 0x94D049BB133111EB;
  name ^= name >> 31;
  const std::span<uint8_t> counters = store_.edge_counters;
  ++counters[(name ^ engine.previous_edge_half) % counters.size()];
  engine.previous_edge_half = name >> 1;
}

// Every IN and OUT instruction of the code's executable ranges gets a hook that notes its
// address, because the emulator reports a port access without the instruction that made it.
void Cpu::HookIoSites(Engine& engine, uint64_t start, uint64_t length, const uint8_t* bytes) {
  cs_insn* insn = cs_malloc(engine.disassembler);
  size_t left = length;
  uint64_t address = start;
  while (left > 0) {
    const uint8_t* at = bytes + (address - start);
    if (!cs_disasm_iter(engine.disassembler, &at, &left, &address, insn)) {
      ++address; // not an instruction: padding or data; resynchronise on the next byte
      --left;
      continue;
    }
    if ((insn->id == X86_INS_IN || insn->id == X86_INS_OUT) &&
        engine.io_sites.insert(insn->address).second) {
      uc_hook hook;
      Check(uc_hook_add(engine.uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(CpuHooks::OnIoSite),
                        &engine, insn->address, insn->address),
            "hooking an IN or OUT instruction");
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
  auto it = engine.last_instruction.find(key);
  if (it != engine.last_instruction.end()) {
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
  return engine.last_instruction.emplace(key, last).first->second;
}

void Cpu::Stop(size_t level, CallOutcome outcome) {
  Running& running = running_[level];
  if (!running.stop) {
    running.stop = std::move(outcome);
  }
  uc_emu_stop(running.engine->uc);
}

unsigned Cpu::CountInstructions(Engine& engine, uint64_t address, uint32_t size) {
  auto& cache = engine.block_instructions;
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
  Engine& engine = EngineFor(mode, 0);
  auto& cache = engine.instruction_text;
  auto it = cache.find(address);
  if (it != cache.end()) {
    return it->second;
  }
  std::string text = "?";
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
  const char* kept = store_.instruction_texts.insert(std::move(text)).first->c_str();
  return cache.emplace(address, kept).first->second;
}

const Cpu::Kept& Cpu::KeptAt(uint64_t address, bool return_address) {
  const uint64_t key = address << 1 | (return_address ? 1 : 0);
  auto it = where_.find(key);
  if (it == where_.end()) {
    std::optional<Place> place = PlaceOf(address, return_address);
    const char* text = where_texts_.emplace_back(DescribeAt(address, place)).c_str();
    it = where_.emplace(key, Kept{text, std::move(place)}).first;
  }
  return it->second;
}

const char* Cpu::Where(uint64_t address, bool return_address) {
  return KeptAt(address, return_address).text;
}

const Cpu::Place* Cpu::KeptPlace(uint64_t address, bool return_address) {
  const std::optional<Place>& place = KeptAt(address, return_address).place;
  return place ? &*place : nullptr;
}

std::optional<Cpu::Place> Cpu::PlaceOf(uint64_t address, bool return_address) const {
  const Code* code = CodeAt(address);
  if (code == nullptr) {
    return std::nullopt;
  }
  return Place{code->label, address - code->rva_base,
               SourceOf(return_address && address > code->base ? address - 1 : address)};
}

std::string Cpu::Describe(uint64_t address, bool return_address) const {
  return DescribeAt(address, PlaceOf(address, return_address));
}

std::string Cpu::DescribeAt(uint64_t address, const std::optional<Place>& at) const {
  if (address >= kThunkBase && address - kThunkBase < kThunkSize) {
    const uint64_t index = (address - kThunkBase) / kThunkStride;
    return index < thunks_.size() ? "thunk " + thunks_[index].name : fmt::format("0x{:X}", address);
  }
  if (at) {
    std::string text = fmt::format("{}+0x{:X}", at->image, at->rva);
    if (const std::optional<SourcePlace>& place = at->source) {
      const size_t slash = place->file.find_last_of('/');
      text += fmt::format(" [{} {}:{}", place->function,
                          slash == std::string::npos ? place->file : place->file.substr(slash + 1),
                          place->line);
      if (!place->outer.empty()) {
        text += " in " + place->outer;
      }
      text += "]";
    }
    return text;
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
  if (depth_ >= kMaxDepth) {
    throw std::runtime_error("calls into module code nested too deep");
  }
  const bool nested = !running_.empty();
  if (nested && running_.back().engine->mode != mode) {
    throw std::logic_error("a call into module code nested across processor modes");
  }
  const unsigned depth = depth_;
  Engine& engine = EngineFor(mode, depth);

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

  engine.previous_edge_half = 0;
  if (store_.debugger != nullptr && store_.debug_mode == mode && !engine.debug_hooked) {
    uc_hook hook;
    Check(uc_hook_add(engine.uc, &hook, UC_HOOK_CODE,
                      reinterpret_cast<void*>(CpuHooks::OnDebugInstruction), &engine, 1, 0),
          "hooking instructions for the debugger");
    engine.debug_hooked = true;
  }
  running_.push_back(Running{.engine = &engine, .budget = budget != 0 ? budget : default_budget_});
  ++depth_;
  uc_err err = uc_emu_start(engine.uc, function, sentinel, 0, 0);
  // A block translated for an earlier board from bytes that have changed since was about to run:
  // forgotten, it runs again from its start, translated from the bytes there now.
  while (engine.restart && !running_.back().stop) {
    const uint64_t at = *engine.restart;
    engine.restart.reset();
    ForgetCode(engine, at, at + 1);
    err = uc_emu_start(engine.uc, at, sentinel, 0, 0);
  }
  engine.restart.reset();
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
