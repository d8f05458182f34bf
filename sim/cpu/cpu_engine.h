// The processor back-end's inside, shared by its two halves: the machine (cpu.cc: engines,
// memory, code, calls) and the emulator's callbacks (cpu_hooks.cc: thunks, blocks, faults,
// ports and MMIO). Not for users of the back-end: they see sim/cpu/cpu.h alone.
#pragma once

#include <capstone/capstone.h>
#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/cpu/cpu.h"

namespace sim {

inline constexpr uint64_t kThunkStride = 8;
inline constexpr uint64_t kSentinelStride = 16;
inline constexpr uint64_t kPage = 0x1000;
// A fault whose instruction address is read once the emulation has stopped.
inline constexpr uint64_t kAddressAfterStop = ~uint64_t{0};

// An MMIO window as the emulator's callbacks see it: the engine, and the window's first address.
struct Cpu::MmioWindow {
  Engine* engine;
  uint64_t base;
};

// Code an engine translated, as it was then: one executable range of a loaded image.
struct TranslatedCode {
  std::vector<uint8_t> bytes;
  uc_hook write_hook = 0; // the guest writing into it: the translations no longer match the file
  bool written = false;
  bool checked = false; // seen unchanged since the current board took the engine
  uint64_t place = 0;   // the image and the range's offset in it, hashed: blocks' edge names
};

struct Cpu::Engine {
  Cpu* cpu = nullptr; // the board's CPU using the engine now
  CpuMode mode = CpuMode::kX64;
  unsigned depth =
      0; // the call depth it runs: a call nested in another runs on an engine of its own
  uc_engine* uc = nullptr;
  csh disassembler = 0;
  uc_context* power_on = nullptr; // the registers before any code ran
  bool debug_hooked = false;      // every instruction goes to the debugger

  // What the engine has translated and learnt of the code, kept from board to board while the
  // bytes stay the same.
  std::map<uint64_t, TranslatedCode> code;      // by first address
  std::pair<uint64_t, uint64_t> last_checked{}; // the range a block was found in last
  uint64_t last_place = 0;                      // and that range's place
  uint64_t block_place = 0;        // the block about to run, if in loaded code: for its edge
  uint64_t previous_edge_half = 0; // the call's block before it, for the edge count
  std::unordered_map<uint64_t, uint32_t> foreign; // blocks run outside loaded code, by address
  std::optional<uint64_t> restart;                // a stale translation was about to run here
  std::unordered_set<uint64_t> io_sites;
  std::unordered_map<uint64_t, unsigned> block_instructions;
  std::unordered_map<uint64_t, const char*> instruction_text; // into the store's texts
  std::unordered_map<uint64_t, uint64_t> last_instruction;

  std::vector<std::unique_ptr<MmioWindow>> windows;
  std::vector<std::pair<uint64_t, uint64_t>> window_ranges; // (first, end), mapped now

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

// What outlives one board, for the process: the guest memory outside the arena (the stacks and
// the thunk page, the flash) and one engine per processor mode and call depth with the code it
// has translated. One board's CPU uses it at a time. The arena itself is each board's own, at the
// same address.
//
// A call nested in another (a service running module code: an SMM driver's SMRAM copy, an SMI
// handler) runs on an engine of its own rather than inside the suspended emulation of the call
// that made it: the emulator loses a stop request made after a nested emulation ended, and an
// emulation that stops at an `until` address translates that address afresh on every start,
// with memory it never frees. Each engine here runs one call at a time and is stopped by a hook
// at the call's sentinel.
struct Cpu::Store {
  static constexpr unsigned kEngines = 2 * kMaxDepth;
  static constexpr unsigned Slot(CpuMode mode, unsigned depth) {
    return (mode == CpuMode::kX64 ? 0 : kMaxDepth) + depth;
  }
  Cpu* owner = nullptr;
  bool mapped = false; // stacks and thunk page
  std::unique_ptr<Engine> engines[kEngines];
  std::span<uint8_t> edge_counters; // a fuzzer's, while it follows the shipped code's edges
  CodeCoverage* coverage = nullptr; // a run's, while it records the shipped code it ran
  Debugger* debugger = nullptr;     // attached to the code of `debug_mode`
  CpuMode debug_mode = CpuMode::kX64;
  // Every instruction text ever shown, once each: trace events point at them, and an engine
  // forgetting code drops only its index of them.
  std::unordered_set<std::string> instruction_texts;
  uint8_t* flash_host = nullptr;
  uint64_t flash_base = 0;
  uint64_t flash_size = 0;
};

// The emulator's callbacks, and the outcomes they end a call with.
struct CpuHooks {
  static void OnThunk(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  // At a thunk, the return address: it tells which instruction made the call.
  static uint64_t Caller(Cpu& cpu, Cpu::Engine& engine);
  // A port or MMIO access of the running call, made by the instruction at `pc`: past the call's
  // bound the call ends as a hang, however few instructions its loop takes.
  static void CountAccess(Cpu& cpu, uint64_t pc);
  // A call that must end other than by returning, at instruction `pc`.
  static CallOutcome Stopped(Cpu& cpu, CallOutcome::End end, uint64_t pc, std::string what);
  static CallOutcome Fault(Cpu& cpu, uint64_t pc, std::string what);
  // A call returning to its sentinel: the emulation ends there.
  static void OnSentinel(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void OnBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void OnDebugInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static bool OnInvalid(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                        void* user);
  // A processor exception or software interrupt: firmware that is running has no handler the
  // simulator models, so the call ends as the module's fault, named by its vector.
  static void OnInterrupt(uc_engine* uc, uint32_t vector, void* user);
  static const char* VectorName(uint32_t vector);
  // Watches one address nobody touches, so that the emulator keeps the instruction pointer exact.
  static void OnWatch(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                      void* user);
  // A data access of SMM code, while the core watches it.
  static void OnSmmData(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                        void* user);
  // A guest write into code the engine translated.
  static void OnCodeWrite(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                          int64_t value, void* user);
  static void OnIoSite(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  // The trace of an access or service call from a real image carries the instruction that made
  // it and where it lies.
  struct TraceSite;
  static uint32_t OnIn(uc_engine* uc, uint32_t port, int size, void* user);
  static void OnOut(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user);
  static uint64_t OnMmioRead(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void OnMmioWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                          void* user);
};

} // namespace sim
