// The CPU back-end: the real PE and TE images executed on a CPU emulator (Unicorn), x64 long
// mode for the DXE and SMM drivers and IA32 protected mode for the PEI module, on the same board
// model the host images use.
//
// Guest memory is the simulator's own memory at the same addresses, so a pointer means the same
// on both sides: the arena (tables, interfaces, board data, HOBs, the loaded images), one stack
// per call depth with an unmapped guard area below it, a page of thunks, and the firmware volume
// mapped read-only at its flash address. Anything else is unmapped: a fetch or an access there
// ends the call as a fault, reported with the instruction address and image+offset.
//
// A call into module code runs until it returns to a sentinel address, with an instruction
// budget: a spent budget ends the call as a hang. A call that a service makes while another is
// running (the SMM core starting the SMRAM copy from inside Register) nests on the next stack.
// IN and OUT instructions go to the board's port bus, memory in the MMIO windows to its MMIO bus,
// as direct processor accesses; the trace carries the instruction's address and text.
//
// In SMM a call runs on the SMM stack of its depth, at the top of SMRAM. While the firmware core
// watches SMM code for call-outs, every thunk reached, every block fetched outside SMRAM (once
// per excursion) and every data access outside SMRAM and the MMIO windows is reported to it; the
// data hook exists only for that time, so code outside SMM pays for no more than a flag test per
// block.
//
// The emulators outlive the board: one per processor mode for the process, with the stacks, the
// thunk page and the flash (one board's CPU uses them at a time). A new board finds the registers
// as at power-on and the stacks cleared; what was translated is kept for code whose bytes are the
// same as when it was translated (checked when an image is loaded, and when a block of an earlier
// board's code is about to run) and forgotten for bytes that changed, for code the guest wrote to
// and for blocks that ran outside loaded code. The IN and OUT sites and the instruction counts of
// code are worked out once, not per load.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/base/arena.h"
#include "sim/cpu/call_outcome.h"
#include "sim/cpu/guest_abi.h"
#include "sim/cpu/source_lines.h"

struct uc_struct;

namespace sim {

class Trace;
class PortBus;
class MmioBus;

enum class CpuMode { kX64, kIa32 };

class Cpu {
public:
  // Guest addresses outside the arena. All lie below 4 GiB, so the IA32 guest reaches them too.
  static constexpr uint64_t kStackRegion = 0x70000000;
  static constexpr uint64_t kStackStride = 0x100000; // per call depth: guard, then the stack
  static constexpr uint64_t kStackGuard = 0x10000;
  static constexpr uint64_t kStackSize = 0x40000;
  static constexpr unsigned kMaxDepth = 4;
  static constexpr uint64_t kThunkBase = 0x7F000000;
  static constexpr uint64_t kThunkSize = 0x10000; // 8 bytes per thunk
  static constexpr uint64_t kSentinelBase = kThunkBase + kThunkSize;
  static constexpr uint64_t kDefaultBudget = 200'000'000;
  // Bounds per call besides the instruction budget: a loop on a port or on a service takes few
  // instructions per turn, yet each turn costs the simulator an access or a service call and a
  // trace event. The largest legitimate call is BatteryIdDxe's battery scan on a board without
  // an EC, which waits out two cycles' port budgets before it reads only the window: 169,829 port
  // accesses and 167,459 service calls (mostly Stall) in one call
  // (docs/examples/no-ec-board.json). A bound of a million leaves more than five times that, and
  // a rogue loop ends in seconds.
  static constexpr uint64_t kAccessBound = 1'000'000;  // port and MMIO accesses
  static constexpr uint64_t kServiceBound = 1'000'000; // service and board-protocol calls
  // The SMM stacks, one per call depth, at the top of SMRAM.
  static constexpr uint64_t kSmmStackSize = Arena::kSmmStackArea / kMaxDepth;
  static constexpr uint64_t kSmmStackRegion =
      Arena::kSmramBase + Arena::kSmramSize - Arena::kSmmStackArea;

  Cpu(Trace& trace, PortBus& ports, MmioBus& mmio);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // A guest address whose execution runs `service` through `invoke` and returns to the caller.
  uint64_t AddThunk(CpuMode mode, ThunkInvoker invoke, void* service, std::string name);

  // Maps `bytes` read-only (and executable) at `base`, as flash. Once only.
  void MapFlash(uint64_t base, std::span<const uint8_t> bytes);
  bool InFlash(uint64_t address) const;

  // Code the guest runs, for fault reports ("LanSleepSmm+0x1a2", the offset an RVA of the
  // image, whose RVA 0 lies at `rva_base`), and its executable ranges (start, length), whose IN
  // and OUT instructions the trace reports by address. With a debug companion at `companion`,
  // reports name the function and source line too.
  void AddCode(CpuMode mode, uint64_t base, uint64_t size, std::string label,
               std::vector<std::pair<uint64_t, uint64_t>> executable, uint64_t rva_base,
               const std::string& companion = {});
  // The source place of a guest address in loaded code whose companion says where it lies.
  std::optional<SourcePlace> SourceOf(uint64_t address) const;

  // Whether [address, address + size) lies in memory the guest and the simulator share at the
  // same addresses: the arena and the stacks.
  bool Shared(uint64_t address, uint64_t size = 1) const;
  // The simulator's view of guest memory [address, address + size): the same address for shared
  // memory, the flash's own copy for flash (the host cannot map it at its guest address: with
  // AddressSanitizer that range is the sanitizer's), null for anything else.
  const uint8_t* HostView(uint64_t address, uint64_t size) const;

  // Reserves `size` bytes for a buffer the next call takes by pointer, on the stack that call
  // runs on, above its frame. The bytes are the simulator's too: write them before the call and
  // read them after it.
  uint64_t ReserveArgument(size_t size);

  // Calls the function at `function` with `args` by the mode's convention.
  CallOutcome Call(CpuMode mode, uint64_t function, std::span<const uint64_t> args,
                   uint64_t budget = 0);

  // Where an address in loaded code lies, as a record: the image (its label), the RVA, and the
  // source place where a companion gives one. nullopt outside loaded code.
  struct Place {
    std::string image;
    uint64_t rva = 0;
    std::optional<SourcePlace> source;
  };
  std::optional<Place> PlaceOf(uint64_t address, bool return_address = false) const;
  // The same, kept with Where's text (a trace names the same few instructions again and again);
  // null outside loaded code. Valid until the next image is added.
  const Place* KeptPlace(uint64_t address, bool return_address = false);
  // Where an address lies, for a person: "LanSleepSmm (SMRAM)+0x1a2", "thunk LocateProtocol".
  // For a return address, the source place is the call's (the instruction before it).
  std::string Describe(uint64_t address, bool return_address = false) const;
  // The same, kept for the board's life (for trace events).
  const char* Where(uint64_t address, bool return_address = false);
  // The instruction at `address` as text ("in al, dx"), from a cache.
  const char* Instruction(CpuMode mode, uint64_t address);

  // Edge coverage of the module code the real back-end runs, for a fuzzer that follows it: each
  // block run inside a loaded image's code adds one to the counter, in `counters`, of the edge
  // from the block the same call ran before it (a block is named by its image and its offset in
  // it, hashed; the edge by this block's name XOR half the previous one's). For the process, over
  // every board; an empty span stops the count.
  static void CountEdges(std::span<uint8_t> counters);

  // The shipped code a run executed, for coverage: per debug companion, each block run as its
  // RVA, its length and how many times it ran.
  struct Block {
    uint32_t size = 0;
    uint64_t count = 0;
  };
  using CodeCoverage = std::unordered_map<std::string, std::unordered_map<uint64_t, Block>>;
  // For the process, over every board, into `sink`; null stops it.
  static void CollectCoverage(CodeCoverage* sink);

  // A debugger of the module code of one processor mode: called before every instruction that
  // code runs, with the emulator running it, whose registers and memory it may read and write
  // while it holds the call there.
  class Debugger {
  public:
    virtual ~Debugger() = default;
    virtual void BeforeInstruction(Cpu& cpu, uc_struct* uc, uint64_t pc) = 0;
  };
  // For the process, over every board; null detaches it.
  static void SetDebugger(Debugger* debugger, CpuMode mode);

  void SetBudget(uint64_t budget) { default_budget_ = budget; }
  unsigned Depth() const { return depth_; }

  // ---- SMM. `in_smm` puts the calls that follow on the SMM stacks; `watch` reports what SMM code
  // does outside SMRAM through on_smm_event.
  void SetSmm(bool in_smm, bool watch);
  struct SmmEvent {
    enum class Kind { kThunk, kFetch, kRead, kWrite };
    Kind kind;
    uint64_t pc;      // the instruction: the call of a thunk, the jump out of SMRAM, the access
    uint64_t address; // the thunk, the block fetched, the data
    unsigned size;    // data bytes
  };
  std::function<void(const SmmEvent&)> on_smm_event;

  struct Engine;
  struct Thunk {
    CpuMode mode;
    ThunkInvoker invoke;
    void* service;
    std::string name;
  };
  struct Code {
    CpuMode mode;
    uint64_t base;
    uint64_t size;
    std::string label;
    std::vector<std::pair<uint64_t, uint64_t>> executable;
    uint64_t rva_base = 0;
    std::shared_ptr<const SourceLines> lines; // null without a companion
  };
  // The code loaded so far, in load order; the latest load that holds an address.
  const std::vector<Code>& LoadedCode() const { return code_; }
  const Code* CodeAt(uint64_t address) const;
  struct Running {
    Engine* engine = nullptr;
    uint64_t budget = 0;
    uint64_t instructions = 0;
    uint64_t accesses = 0;           // port and MMIO accesses of the call's own code
    uint64_t services = 0;           // thunks it reached
    std::optional<CallOutcome> stop; // set when the call must end other than by returning
    std::exception_ptr exception;    // thrown by a service the call reached
  };

private:
  friend struct CpuHooks;

  Engine& EngineFor(CpuMode mode, unsigned depth);
  // The stack of call depth `depth`: its lowest address (the guard lies below it) and its top.
  static constexpr uint64_t StackBase(unsigned depth) {
    return kStackRegion + depth * kStackStride + kStackGuard;
  }
  static constexpr uint64_t StackTop(unsigned depth) { return StackBase(depth) + kStackSize; }
  static constexpr uint64_t SmmStackTop(unsigned depth) {
    return kSmmStackRegion + (depth + 1) * kSmmStackSize;
  }
  uint64_t CallStackTop(unsigned depth) const {
    return smm_ ? SmmStackTop(depth) : StackTop(depth);
  }
  void WatchBlock(Engine& engine, uint64_t address, uint32_t size);
  // The address of the last instruction of the block at `address`.
  uint64_t LastInstruction(Engine& engine, uint64_t address, uint32_t size);
  void HookSmmData(Engine& engine);
  void ReportSmm(const SmmEvent& event);
  unsigned CountInstructions(Engine& engine, uint64_t address, uint32_t size);
  // Ends the call at `level` of running_ (0 the outermost) with `outcome`, unless it already has
  // one.
  void Stop(size_t level, CallOutcome outcome);
  void HookIoSites(Engine& engine, uint64_t start, uint64_t length, const uint8_t* bytes);

  Trace& trace_;
  PortBus& ports_;
  MmioBus& mmio_;
  struct Store;
  static Store& TheStore();
  // The engine takes this board: its registers as after power-on, the code it translated for
  // earlier boards kept where the bytes turn out the same.
  void Bind(Engine& engine);
  void SyncMmioWindows(Engine& engine);
  // Code the engine runs from now on: kept translations where the bytes are those it translated,
  // forgotten where they are not.
  void AdoptCode(Engine& engine, const Code& code);
  // Forgets what the engine translated from [start, end) and what it learnt of those bytes.
  static void ForgetCode(Engine& engine, uint64_t start, uint64_t end);
  // A block about to run where the engine translated code for an earlier board: whether the
  // bytes are still those (false: run it again from `address` once forgotten).
  bool StillTranslated(Engine& engine, uint64_t address, uint32_t size);
  void CountEdge(Engine& engine);
  void CoverBlock(uint64_t address, uint32_t size);

  Store& store_;
  bool flash_mapped_ = false;
  std::vector<Thunk> thunks_;
  std::vector<Code> code_;
  uint64_t flash_base_ = 0;
  uint64_t flash_size_ = 0;
  uint8_t* flash_host_ = nullptr;
  std::vector<Running> running_;           // innermost last
  std::optional<CallOutcome> nested_stop_; // a nested call that faulted or hung
  struct MmioWindow;
  unsigned depth_ = 0;
  uint64_t reserved_ = 0; // bytes reserved for the next call's buffers
  uint64_t default_budget_ = kDefaultBudget;
  uint64_t io_pc_ = 0; // the IN or OUT instruction executing now
  // Where's texts: by address, and kept for the board's life (trace events point into them; a
  // new image clears the index alone).
  // Where and KeptPlace, by address and whether it is a return address: the text (in
  // where_texts_, which outlives the map for the trace events that hold it) and the place.
  struct Kept {
    const char* text;
    std::optional<Place> place;
  };
  const Kept& KeptAt(uint64_t address, bool return_address);
  std::string DescribeAt(uint64_t address, const std::optional<Place>& at) const;
  std::unordered_map<uint64_t, Kept> where_;
  std::deque<std::string> where_texts_;
  bool smm_ = false;
  bool watch_ = false;
  bool smm_outside_ = false;                       // SMM code is running outside SMRAM now
  std::pair<uint64_t, uint32_t> smm_last_block_{}; // the block SMM code ran last
};

} // namespace sim
