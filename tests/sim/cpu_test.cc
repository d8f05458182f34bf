// The real-image back-end: the calling conventions at the thunks and from the simulator, faults
// and hangs reported with the instruction and image+offset, IN and OUT on the board's port bus
// with the instruction in the trace, nested calls, and the loader's and the volume reader's
// refusals. Small hand-assembled routines, placed in the arena, stand in for module code where a
// test needs code that misbehaves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pecoff/pe_image.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "sim/cpu/real_image.h"

namespace {

using sim::CallOutcome;
using sim::CpuMode;

const std::string kFirmware = PLATFORM_FIRMWARE_DIR;

class CpuTest : public ::testing::Test {
protected:
  void SetUp() override {
    board_ = sim::MakeDefaultBoard();
    board_->core.UseRealImages(kFirmware);
  }

  sim::Board& board() { return *board_; }
  sim::Cpu& cpu() { return *board_->core.cpu(); }

  // Places code in the arena as the image "Blob"; returns its address.
  uint64_t Place(CpuMode mode, std::vector<uint8_t> code) {
    auto* at = static_cast<uint8_t*>(board().arena.Allocate(code.size(), 16));
    std::memcpy(at, code.data(), code.size());
    const auto address = reinterpret_cast<uint64_t>(at);
    cpu().AddCode(mode, address, code.size(), "Blob", {{address, code.size()}}, address);
    return address;
  }

  static void Put64(std::vector<uint8_t>& code, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      code.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }
  static void Put32(std::vector<uint8_t>& code, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      code.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }

  std::unique_ptr<sim::Board> board_;
};

TEST_F(CpuTest, FaultsNameTheInstructionTheImageAndTheAccess) {
  const struct {
    const char* what;
    std::vector<uint8_t> code;
    uint64_t at; // offset of the faulting instruction
    const char* message;
  } cases[] = {
      {"read below the arena",
       {0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00},
       0, // mov rax,[0x10]
       "read of unmapped memory at 0x10"},
      {"write below the arena",
       {0x48, 0xC7, 0xC0, 0x10, 0x00, 0x00, 0x00, 0x48, 0x89, 0x00}, // mov rax,0x10; mov [rax],rax
       7,
       "write to unmapped memory at 0x10"},
      {"write to flash",
       {0x48, 0xB8, 0x00, 0x00, 0xE0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xC6, 0x00,
        0x01}, // mov [rax],1
       10,
       "write to flash at 0xFFE00000"},
      {"stack run into its guard",
       {0x48, 0x81, 0xEC, 0x00, 0x80, 0x04, 0x00, 0x50}, // sub rsp,0x48000; push rax
       7,
       "write to unmapped memory"},
      {"undefined instruction", {0x0F, 0x0B}, 0, "UC_ERR_INSN_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t code = Place(CpuMode::kX64, c.code);
    const CallOutcome outcome = cpu().Call(CpuMode::kX64, code, {});
    EXPECT_EQ(outcome.end, CallOutcome::End::kFault) << outcome.Describe();
    EXPECT_EQ(outcome.address, code + c.at) << outcome.Describe();
    EXPECT_EQ(outcome.where, fmt::format("Blob+0x{:X}", c.at));
    EXPECT_NE(outcome.Describe().find(c.message), std::string::npos) << outcome.Describe();
  }

  // A jump out of every mapped range faults at the target it fetched from.
  const uint64_t jump =
      Place(CpuMode::kX64, {0x48, 0xC7, 0xC0, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xE0});
  const CallOutcome fetched = cpu().Call(CpuMode::kX64, jump, {});
  EXPECT_EQ(fetched.end, CallOutcome::End::kFault);
  EXPECT_EQ(fetched.address, 0x12345678u);
  EXPECT_NE(fetched.what.find("instruction fetch from unmapped memory"), std::string::npos);

  // After a fault the next call runs normally: mov eax, 7; ret.
  const uint64_t fine = Place(CpuMode::kX64, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  const CallOutcome outcome = cpu().Call(CpuMode::kX64, fine, {});
  EXPECT_TRUE(outcome.Returned()) << outcome.Describe();
  EXPECT_EQ(outcome.value, 7u);
  EXPECT_EQ(outcome.instructions, 2u);
}

TEST_F(CpuTest, AnEndlessLoopSpendsItsBudgetAndIsAHang) {
  for (const CpuMode mode : {CpuMode::kX64, CpuMode::kIa32}) {
    const uint64_t loop = Place(mode, {0x90, 0xEB, 0xFD}); // nop; jmp back to the nop
    const CallOutcome outcome = cpu().Call(mode, loop, {}, 10000);
    EXPECT_EQ(outcome.end, CallOutcome::End::kHang) << outcome.Describe();
    EXPECT_EQ(outcome.address, loop);
    EXPECT_EQ(outcome.where, "Blob+0x0");
    EXPECT_GE(outcome.instructions, 10000u);
    EXPECT_LT(outcome.instructions, 10010u);
  }
}

TEST_F(CpuTest, PortInstructionsReachTheBoardWithTheirAddressAndText) {
  // mov edx,0xCF8; mov eax,0x8000E000; out dx,eax; mov edx,0xCFC; in eax,dx; ret
  const uint64_t code =
      Place(CpuMode::kX64, {0xBA, 0xF8, 0x0C, 0x00, 0x00, 0xB8, 0x00, 0xE0, 0x00, 0x80, 0xEF, 0xBA,
                            0xFC, 0x0C, 0x00, 0x00, 0xED, 0xC3});
  const size_t first = board().trace.Size();
  const CallOutcome outcome = cpu().Call(CpuMode::kX64, code, {});
  ASSERT_TRUE(outcome.Returned()) << outcome.Describe();
  // Root port 0:28.0's identifiers, as the configuration space holds them.
  EXPECT_EQ(outcome.value & 0xFFFFFFFF, board().root_ports[0]->Config().Get(0x00, 4));

  std::vector<std::string> ports;
  for (size_t i = first; i < board().trace.Size(); ++i) {
    const sim::TraceEvent& e = board().trace.Events()[i];
    if (e.kind == sim::TraceKind::kPortRead || e.kind == sim::TraceKind::kPortWrite) {
      ports.push_back(fmt::format("{:X} {:X}/{} {}", e.pc - code, e.address, e.width,
                                  e.instruction ? e.instruction : "?"));
      EXPECT_EQ(e.path, sim::AccessPath::kDirect);
    }
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"A CF8/4 out dx, eax", "10 CFC/4 in eax, dx"}));
  EXPECT_NE(sim::Trace::Format(board().trace.Events().back()).find("@"), std::string::npos);
}

// ---- Thunks: arguments by the convention, converted to the service's own parameter types.

struct Seen {
  UINT64 a;
  UINT16 b;
  UINT32 c;
  void* d;
  UINT8 e;
  UINT64 f;
  unsigned calls;
} g_seen;

UINT64 EFIAPI Probe(UINT64 a, UINT16 b, UINT32 c, void* d, UINT8 e, UINT64 f) {
  g_seen = {a, b, c, d, e, f, g_seen.calls + 1};
  return 0xABCDEF0123456789ull;
}

uint64_t ProbeIa32(uint32_t a, uint16_t b, uint64_t c) {
  g_seen = {a, b, 0, nullptr, 0, c, g_seen.calls + 1};
  return c + a;
}

TEST_F(CpuTest, ThunksReadArgumentsByTheMicrosoftAndCdeclConventions) {
  g_seen = {};
  uint8_t* shared = static_cast<uint8_t*>(board().arena.Allocate(16));
  const uint64_t thunk = cpu().AddThunk(CpuMode::kX64, &sim::X64Thunk<decltype(&Probe)>::Invoke,
                                        reinterpret_cast<void*>(&Probe), "Probe");
  std::vector<uint8_t> code = {0x48, 0x83, 0xEC, 0x38,                          // sub rsp,0x38
                               0x48, 0xC7, 0x44, 0x24, 0x20, 0xFF, 0x01, 0, 0,  // [rsp+0x20]=0x1FF
                               0x48, 0xC7, 0x44, 0x24, 0x28, 0x06, 0,    0, 0}; // [rsp+0x28]=6
  code.insert(code.end(), {0x48, 0xB9});                                        // mov rcx, imm64
  Put64(code, 0x1111111111ull);
  code.insert(code.end(), {0x48, 0xBA}); // mov rdx, imm64
  Put64(code, 0x12345);
  code.insert(code.end(), {0x49, 0xB8}); // mov r8, imm64
  Put64(code, 0xAABBCCDD11ull);
  code.insert(code.end(), {0x49, 0xB9}); // mov r9, imm64
  Put64(code, reinterpret_cast<uint64_t>(shared));
  code.insert(code.end(), {0x48, 0xB8}); // mov rax, imm64
  Put64(code, thunk);
  code.insert(code.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x38, 0xC3}); // call rax; add rsp; ret
  const CallOutcome x64 = cpu().Call(CpuMode::kX64, Place(CpuMode::kX64, code), {});
  ASSERT_TRUE(x64.Returned()) << x64.Describe();
  EXPECT_EQ(x64.value, 0xABCDEF0123456789ull);
  EXPECT_EQ(g_seen.calls, 1u);
  EXPECT_EQ(g_seen.a, 0x1111111111ull);
  EXPECT_EQ(g_seen.b, 0x2345u);
  EXPECT_EQ(g_seen.c, 0xBBCCDD11u);
  EXPECT_EQ(g_seen.d, shared);
  EXPECT_EQ(g_seen.e, 0xFFu);
  EXPECT_EQ(g_seen.f, 6u);

  // cdecl: push the 64-bit argument's high half, its low half, then the 16- and 32-bit ones.
  const uint64_t thunk32 =
      cpu().AddThunk(CpuMode::kIa32, &sim::Ia32Thunk<decltype(&ProbeIa32)>::Invoke,
                     reinterpret_cast<void*>(&ProbeIa32), "ProbeIa32");
  std::vector<uint8_t> code32;
  for (const uint32_t pushed : {0x00000002u, 0x00000001u, 0x00012345u, 0x10u}) {
    code32.push_back(0x68); // push imm32
    Put32(code32, pushed);
  }
  code32.push_back(0xB8); // mov eax, imm32
  Put32(code32, static_cast<uint32_t>(thunk32));
  code32.insert(code32.end(), {0xFF, 0xD0, 0x83, 0xC4, 0x10, 0xC3}); // call eax; add esp,16; ret
  const CallOutcome ia32 = cpu().Call(CpuMode::kIa32, Place(CpuMode::kIa32, code32), {});
  ASSERT_TRUE(ia32.Returned()) << ia32.Describe();
  EXPECT_EQ(g_seen.a, 0x10u);
  EXPECT_EQ(g_seen.b, 0x2345u);
  EXPECT_EQ(g_seen.f, 0x200000001ull);
  EXPECT_EQ(ia32.value, 0x200000011ull) << "EDX:EAX";
}

EFI_STATUS EFIAPI TakesPointer(UINT32* Cell) {
  ++g_seen.calls;
  *Cell = 1;
  return EFI_SUCCESS;
}

TEST_F(CpuTest, APointerOutsideSharedMemoryIsTheCallersFaultAndNeverReachesTheService) {
  g_seen = {};
  const uint64_t thunk =
      cpu().AddThunk(CpuMode::kX64, &sim::X64Thunk<decltype(&TakesPointer)>::Invoke,
                     reinterpret_cast<void*>(&TakesPointer), "TakesPointer");
  std::vector<uint8_t> code = {0x48, 0xC7, 0xC1, 0x78, 0x56, 0x34, 0x12, // mov rcx, 0x12345678
                               0x48, 0x83, 0xEC, 0x28,                   // sub rsp, 0x28
                               0x48, 0xB8};                              // mov rax, imm64
  Put64(code, thunk);
  code.insert(code.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3});
  const uint64_t at = Place(CpuMode::kX64, code);
  const CallOutcome outcome = cpu().Call(CpuMode::kX64, at, {});
  EXPECT_EQ(outcome.end, CallOutcome::End::kFault);
  EXPECT_EQ(g_seen.calls, 0u);
  EXPECT_EQ(outcome.where, "Blob+0x17") << "the return address, just after the call";
  EXPECT_NE(outcome.what.find("called TakesPointer with argument 1 is 0x12345678"),
            std::string::npos)
      << outcome.what;
}

// ---- Nested calls: a service that calls into module code while module code is running.

sim::Cpu* g_cpu = nullptr;
uint64_t g_inner = 0;

UINT64 EFIAPI Reenter(UINT64 Value) {
  return g_cpu->Call(CpuMode::kX64, g_inner, std::vector<uint64_t>{Value}).value;
}

// Outer: rbx = 0x77; Reenter(41); return its result + rbx.
std::vector<uint8_t> OuterCallingReenter(uint64_t thunk) {
  std::vector<uint8_t> outer = {0xBB, 0x77, 0x00, 0x00, 0x00, // mov ebx, 0x77
                                0x48, 0x83, 0xEC, 0x28,       // sub rsp, 0x28
                                0xB9, 0x29, 0x00, 0x00, 0x00, // mov ecx, 41
                                0x48, 0xB8};                  // mov rax, imm64
  for (int i = 0; i < 8; ++i) {
    outer.push_back(static_cast<uint8_t>(thunk >> (8 * i)));
  }
  outer.insert(outer.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, // call rax; add rsp,0x28
                             0x48, 0x01, 0xD8, 0xC3});           // add rax, rbx; ret
  return outer;
}

TEST_F(CpuTest, ANestedCallRunsOnItsOwnStackAndTheOuterCallResumesIntact) {
  g_cpu = &cpu();
  const uint64_t thunk = cpu().AddThunk(CpuMode::kX64, &sim::X64Thunk<decltype(&Reenter)>::Invoke,
                                        reinterpret_cast<void*>(&Reenter), "Reenter");
  const uint64_t outer_code = Place(CpuMode::kX64, OuterCallingReenter(thunk));
  // Inner: rax = rcx + 1, and it clobbers rbx; the outer call's registers come back intact.
  g_inner = Place(CpuMode::kX64, {0x48, 0x8D, 0x41, 0x01, 0xBB, 0xAD, 0xDE, 0x00, 0x00, 0xC3});
  const CallOutcome outcome = cpu().Call(CpuMode::kX64, outer_code, {});
  ASSERT_TRUE(outcome.Returned()) << outcome.Describe();
  EXPECT_EQ(outcome.value, 42u + 0x77u);

  // A nested call that faults takes the outer call down with it.
  g_inner = Place(CpuMode::kX64, {0x0F, 0x0B});
  const CallOutcome faulted = cpu().Call(CpuMode::kX64, outer_code, {});
  EXPECT_EQ(faulted.end, CallOutcome::End::kFault);
  EXPECT_NE(faulted.what.find("in a call Reenter made"), std::string::npos) << faulted.what;
  EXPECT_EQ(cpu().Depth(), 0u);
}

// The first nesting of a fresh board is the one that grows the record of running calls: the
// outer call's end must still be found after the inner one has faulted (as an SMM driver's SMRAM
// copy faulting inside Register does).
TEST_F(CpuTest, TheFirstNestedCallFaultingEndsTheOuterCallAsItsFault) {
  g_cpu = &cpu();
  const uint64_t thunk = cpu().AddThunk(CpuMode::kX64, &sim::X64Thunk<decltype(&Reenter)>::Invoke,
                                        reinterpret_cast<void*>(&Reenter), "Reenter");
  const uint64_t outer_code = Place(CpuMode::kX64, OuterCallingReenter(thunk));
  g_inner = Place(CpuMode::kX64, {0x0F, 0x0B}); // ud2
  const CallOutcome faulted = cpu().Call(CpuMode::kX64, outer_code, {});
  EXPECT_EQ(faulted.end, CallOutcome::End::kFault);
  EXPECT_EQ(faulted.address, g_inner) << "the inner call's UD2";
  EXPECT_NE(faulted.what.find("in a call Reenter made"), std::string::npos) << faulted.what;
  EXPECT_EQ(cpu().Depth(), 0u);
}

// ---- Bounds: a loop that makes accesses or service calls ends long before its instruction
// budget, as a hang that names the bound it spent, with a trace no longer than the bound.

UINT64 EFIAPI CountCall() {
  ++g_seen.calls;
  return 0;
}

TEST_F(CpuTest, LoopsOfAccessesOrServiceCallsEndAtTheirBoundAsAHang) {
  g_seen = {};
  const uint64_t service =
      cpu().AddThunk(CpuMode::kX64, &sim::X64Thunk<decltype(&CountCall)>::Invoke,
                     reinterpret_cast<void*>(&CountCall), "CountCall");
  const uint64_t mmio = board().hw.mmio.Windows().front().base;
  std::vector<uint8_t> mmio_loop = {0x48, 0xBB}; // mov rbx, imm64
  Put64(mmio_loop, mmio);
  mmio_loop.insert(mmio_loop.end(), {0x8B, 0x03, 0xEB, 0xFC}); // mov eax,[rbx]; jmp back
  std::vector<uint8_t> service_loop = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xBB}; // sub rsp,0x28; rbx=
  Put64(service_loop, service);
  service_loop.insert(service_loop.end(), {0xFF, 0xD3, 0xEB, 0xFC}); // call rbx; jmp back

  const struct {
    const char* what;
    std::vector<uint8_t> code;
    uint64_t at; // offset of the instruction the hang names
    const char* message;
  } cases[] = {
      {"IN in a loop", {0xE4, 0x80, 0xEB, 0xFC}, 0, "port and memory-mapped accesses, its bound"},
      {"OUT in a loop", {0xE6, 0x80, 0xEB, 0xFC}, 0, "port and memory-mapped accesses, its bound"},
      {"MMIO reads in a loop", mmio_loop, 10, "port and memory-mapped accesses, its bound"},
      {"a service called in a loop", service_loop, 16, "service calls, its bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen.calls = 0;
    const uint64_t code = Place(CpuMode::kX64, c.code);
    const size_t first = board().trace.Size();
    const CallOutcome outcome = cpu().Call(CpuMode::kX64, code, {});
    EXPECT_EQ(outcome.end, CallOutcome::End::kHang) << outcome.Describe();
    EXPECT_EQ(outcome.address, code + c.at) << outcome.where;
    EXPECT_NE(outcome.what.find(c.message), std::string::npos) << outcome.what;
    EXPECT_LT(outcome.instructions, sim::Cpu::kDefaultBudget / 10);
    EXPECT_LE(g_seen.calls, sim::Cpu::kServiceBound) << "no service runs past the bound";
    EXPECT_LE(board().trace.Size() - first, sim::Cpu::kAccessBound + sim::Cpu::kServiceBound);
    EXPECT_EQ(cpu().Depth(), 0u);
  }
}

// ---- The trace: past its cap it keeps a note that counts what it no longer keeps.

TEST(TraceCap, AFullTraceEndsInANoteCountingTheEventsItDropped) {
  sim::Trace trace;
  const size_t extra = 1234;
  for (size_t i = 0; i < sim::Trace::kMaxEvents + extra; ++i) {
    if (i % 2 == 0) {
      trace.Record({.kind = sim::TraceKind::kPortRead, .width = 1, .address = 0x80, .value = i});
    } else {
      trace.RecordText(sim::TraceKind::kService, "Stall", "(1000000)");
    }
  }
  ASSERT_EQ(trace.Size(), sim::Trace::kMaxEvents);
  EXPECT_TRUE(trace.Full());
  EXPECT_EQ(trace.Dropped(), extra + 1) << "the note took the last place";
  const sim::TraceEvent& note = trace.Events().back();
  EXPECT_EQ(note.kind, sim::TraceKind::kNote);
  EXPECT_EQ(note.value, extra + 1);
  EXPECT_EQ(trace.Events()[sim::Trace::kMaxEvents - 2].value, sim::Trace::kMaxEvents - 2);
  EXPECT_NE(sim::Trace::Format(note).find(fmt::format("trace full at {} events: {} later events",
                                                      sim::Trace::kMaxEvents, extra + 1)),
            std::string::npos)
      << sim::Trace::Format(note);

  trace.Clear();
  EXPECT_EQ(trace.Dropped(), 0u);
  trace.RecordText(sim::TraceKind::kNote, "entry", "Blob");
  ASSERT_EQ(trace.Size(), 1u);
  EXPECT_EQ(trace.Events().front().name, "entry");
}

TEST_F(CpuTest, TheSmmDriversTwoCopiesAreSeparateRelocatedImages) {
  board().core.DispatchDriver("LanSleepSmm", sim::ImageKind::kSmmDriver);
  const sim::LoadedImage* boot = board().core.FindImage("LanSleepSmm", false);
  const sim::LoadedImage* smram = board().core.FindImage("LanSleepSmm", true);
  ASSERT_TRUE(boot && smram);
  EXPECT_EQ(boot->image->Kind(), sim::Backend::kReal);
  EXPECT_TRUE(boot->image->Base() + boot->image->Size() <= smram->image->Base() ||
              smram->image->Base() + smram->image->Size() <= boot->image->Base());
  EXPECT_EQ(boot->loaded_image->ImageBase, reinterpret_cast<void*>(boot->image->Base()));
  EXPECT_EQ(smram->entry_status, EFI_SUCCESS);
  EXPECT_GT(smram->entry_outcome.instructions, 0u);
}

// ---- The loader and the firmware volume.

std::vector<uint8_t> ReadBytes(const std::string& path) {
  return pecoff::ReadFile(path).value_or(std::vector<uint8_t>{});
}

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST_F(CpuTest, TheLoaderRefusesImportsAndUnknownRelocations) {
  const std::vector<uint8_t> good = ReadBytes(kFirmware + "/X64/LanSleepSmm.efi");
  ASSERT_FALSE(good.empty());
  const pecoff::Image pe = *pecoff::ParseImage(good).image;
  uint32_t pe_header;
  std::memcpy(&pe_header, good.data() + pecoff::kDosNewHeaderOffset, 4);
  const size_t directories =
      pe_header + pecoff::kPeSignatureSize + pecoff::kFileHeaderSize + pecoff::kOhDataDirectories64;

  std::vector<uint8_t> imports = good;
  const uint32_t import[2] = {pe.sections.front().virtualAddress, 0x28};
  std::memcpy(imports.data() + directories + pecoff::kDirectoryImport * 8, import, 8);

  // The first relocation entry, retyped as HIGHLOW: a 32-bit address an x64 image never has.
  std::vector<uint8_t> highlow = good;
  const pecoff::DataDirectory relocs = pe.Directory(pecoff::kDirectoryBaseRelocation);
  const pecoff::Section* section = pe.SectionAt(relocs.rva);
  ASSERT_NE(section, nullptr);
  const size_t entry = relocs.rva - section->virtualAddress + section->pointerToRawData +
                       pecoff::kRelocBlockHeaderSize;
  highlow[entry + 1] = static_cast<uint8_t>((highlow[entry + 1] & 0x0F) | 0x30);

  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"imports", imports, "imports from other images"},
      {"HIGHLOW relocation", highlow, "relocation type 3"},
      {"not an image", {'M', 'Z', 0}, "LanSleepSmm"},
      {"an IA32 image", ReadBytes(kFirmware + "/IA32/BoardPpiPei.efi"), "not an x64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteTemp(std::string("LanSleepSmm-") + c.what + ".efi", c.bytes);
    try {
      sim::RealImage::LoadPe(board().arena, path);
      ADD_FAILURE() << "loaded";
    } catch (const sim::RealImageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  const sim::RealImage loaded =
      sim::RealImage::LoadPe(board().arena, WriteTemp("LanSleepSmm.efi", good));
  EXPECT_EQ(loaded.Entry() - loaded.Base(), pe.addressOfEntryPoint);
}

TEST_F(CpuTest, ThePeiModuleRunsInPlaceOnlyWhereItsTeImageWasBasedFor) {
  const std::vector<uint8_t> volume = ReadBytes(kFirmware + "/platform-modules.fv");
  ASSERT_FALSE(volume.empty());
  const sim::RealImage peim =
      sim::RealImage::FindInVolume(volume, 0xFFE00000, "BoardPpiPei", "test.fv");
  EXPECT_GE(peim.Entry(), peim.Base());
  EXPECT_LT(peim.Entry(), peim.Base() + peim.Size());
  EXPECT_EQ(peim.FileHandle() & 0xFFFF0000, 0xFFE00000u);
  EXPECT_FALSE(peim.Code().empty());

  const std::pair<uint64_t, const char*> refused[] = {
      {0xFFF00000, "TE image is based at 0xFFDFFF60"},
  };
  for (const auto& [base, message] : refused) {
    try {
      sim::RealImage::FindInVolume(volume, base, "BoardPpiPei", "test.fv");
      ADD_FAILURE() << "accepted at " << base;
    } catch (const sim::RealImageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"NoSuchModule", "no file named"}, {"LanSleepSmm", "has no TE image"}}) {
    try {
      sim::RealImage::FindInVolume(volume, 0xFFE00000, name, "test.fv");
      ADD_FAILURE() << name;
    } catch (const sim::RealImageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

} // namespace
