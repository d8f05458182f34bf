// The rogue-image suite on the real-image back-end: images that loop on a port or a service,
// spin, halt, break, divide by zero, write to their own code, to flash or to the thunk page, or
// fault inside a nested call, and copies of built images with damaged headers. Each rogue takes
// a module's place in a copy of the firmware directory; each must end as that module's own fault,
// hang or load error, within its bounds, with the trace and the arena bounded, and boardsim run
// on such a copy must complete (status 0) with the module's entry reported.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pecoff/pe_image.h"
#include "sim/board/board.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/real_image.h"
#include "support/boardsim_program.h"

namespace {

namespace fs = std::filesystem;
using sim::CallOutcome;
using sim::ImageKind;

const std::string kFirmware = PLATFORM_FIRMWARE_DIR;
const std::string kRogues = ROGUE_IMAGE_DIR;

// What a module's entry may add to the arena besides its image: its handle, loaded-image
// protocol, file path and the interfaces it installs.
constexpr uint64_t kArenaPerEntry = 64 * 1024;
// Events a call can leave in the trace: one per access and one per service call up to their
// bounds, and the notes around the entry.
constexpr uint64_t kTracePerCall = sim::Cpu::kAccessBound + sim::Cpu::kServiceBound + 64;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  return pecoff::ReadFile(path).value_or(std::vector<uint8_t>{});
}

// A copy of the firmware directory under the test's own name, with `module`'s image replaced
// by `bytes`.
std::string FirmwareWith(const std::string& tag, const std::string& module,
                         const std::vector<uint8_t>& bytes) {
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("rogue-{}-{}", getpid(), tag);
  fs::remove_all(dir);
  fs::copy(kFirmware, dir, fs::copy_options::recursive);
  const fs::path image = dir / "X64" / (module + ".efi");
  fs::remove(image);
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return dir.string();
}

// Removes this process's firmware copies.
void RemoveCopies() {
  const std::string mine = fmt::format("rogue-{}-", getpid());
  for (const fs::directory_entry& entry : fs::directory_iterator(::testing::TempDir())) {
    if (entry.path().filename().string().rfind(mine, 0) == 0) {
      fs::remove_all(entry.path());
    }
  }
}

// ---- Header fields, by their place in the file.

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof(value));
}
size_t OptionalHeader(const std::vector<uint8_t>& bytes) {
  return Get32(bytes, pecoff::kDosNewHeaderOffset) + pecoff::kPeSignatureSize +
         pecoff::kFileHeaderSize;
}
size_t Directory(const std::vector<uint8_t>& bytes, unsigned index) {
  return OptionalHeader(bytes) + pecoff::kOhDataDirectories64 + index * pecoff::kDataDirectorySize;
}
// The file offset of the first base-relocation block.
size_t FirstRelocationBlock(const std::vector<uint8_t>& bytes) {
  const pecoff::Image pe = *pecoff::ParseImage(bytes).image;
  const pecoff::DataDirectory relocs = pe.Directory(pecoff::kDirectoryBaseRelocation);
  const pecoff::Section* section = pe.SectionAt(relocs.rva);
  return section == nullptr ? 0 : relocs.rva - section->virtualAddress + section->pointerToRawData;
}

class RogueTest : public ::testing::Test {
protected:
  void TearDown() override {
    board_.reset();
    RemoveCopies();
  }

  // Runs `module`'s entry from `dir` on a fresh default board; false when the loader refused it
  // (its message in `load_error`).
  bool Dispatch(const std::string& dir, const std::string& module, ImageKind kind) {
    board_.reset(); // one board at a time: the arena has one fixed address
    board_ = sim::MakeDefaultBoard();
    board_->core.UseRealImages(dir);
    arena_before_ = board_->arena.Used() + board_->arena.SmramUsed();
    trace_before_ = board_->trace.Size();
    try {
      board_->core.DispatchDriver(module, kind);
    } catch (const sim::RealImageError& e) {
      load_error_ = e.what();
      return false;
    }
    return true;
  }

  uint64_t ArenaGrowth() const {
    return board_->arena.Used() + board_->arena.SmramUsed() - arena_before_;
  }
  uint64_t TraceGrowth() const { return board_->trace.Size() - trace_before_; }

  std::unique_ptr<sim::Board> board_;
  uint64_t arena_before_ = 0;
  uint64_t trace_before_ = 0;
  std::string load_error_;
};

// ---- Images that misbehave when they run.

TEST_F(RogueTest, EachRogueEndsAsItsModulesFaultOrHangWithinItsBounds) {
  const struct {
    const char* image;
    const char* slot; // the module whose place it takes
    ImageKind kind;
    bool smram; // whose outcome tells: the SMRAM copy's, or the image's own
    CallOutcome::End end;
    const char* message;
  } cases[] = {
      {"RoguePortLoop", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kHang,
       "port and memory-mapped accesses, its bound"},
      {"RogueStallLoop", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kHang,
       "service calls, its bound (Stall called last)"},
      {"RogueSpin", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kHang,
       "spent its budget of 200000000 instructions"},
      {"RogueHalt", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kHang,
       "halted (HLT)"},
      {"RogueBreakpoint", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kFault,
       "breakpoint (INT3)"},
      {"RogueUndefined", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kFault,
       "UC_ERR_INSN_INVALID"},
      {"RogueDivideByZero", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kFault,
       "divide error"},
      {"RogueCodeWrite", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kFault,
       "UC_ERR_INSN_INVALID"},
      {"RogueFlashWrite", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kFault,
       "write to flash at 0xFFE00000"},
      {"RogueThunkWrite", "CardReaderDxe", ImageKind::kDxeDriver, false, CallOutcome::End::kFault,
       "write to read-only memory at 0x7F"},
      {"RogueSmmFaultInSmram", "LanSleepSmm", ImageKind::kSmmDriver, false,
       CallOutcome::End::kFault, "in a call Register made: "},
      {"RogueSmmFaultInSmram", "LanSleepSmm", ImageKind::kSmmDriver, true, CallOutcome::End::kFault,
       "UC_ERR_INSN_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} as {}{}", c.image, c.slot, c.smram ? " (SMRAM)" : ""));
    const std::vector<uint8_t> bytes = ReadBytes(kRogues + "/" + c.image + ".efi");
    ASSERT_FALSE(bytes.empty()) << kRogues;
    ASSERT_TRUE(Dispatch(FirmwareWith(c.image, c.slot, bytes), c.slot, c.kind)) << load_error_;
    const sim::LoadedImage* image = board_->core.FindImage(c.slot, c.smram);
    ASSERT_NE(image, nullptr);
    const CallOutcome& outcome = image->entry_outcome;
    EXPECT_EQ(outcome.end, c.end) << outcome.Describe();
    EXPECT_NE(outcome.what.find(c.message), std::string::npos) << outcome.Describe();
    EXPECT_EQ(outcome.where.rfind(c.slot, 0), 0u) << "named in the module: " << outcome.where;
    // The debug companion beside the replaced image is the real module's: it names no line of
    // the rogue code.
    EXPECT_EQ(outcome.where.find('['), std::string::npos) << outcome.where;
    EXPECT_EQ(image->entry_status, EFI_ABORTED);
    EXPECT_LE(outcome.instructions, sim::Cpu::kDefaultBudget + sim::Cpu::kDefaultBudget / 100);
    EXPECT_EQ(board_->core.cpu()->Depth(), 0u);
    EXPECT_LE(TraceGrowth(), kTracePerCall);
    EXPECT_LE(ArenaGrowth(), 2 * kArenaPerEntry + 2 * image->image->Size());
  }
}

// ---- Images whose headers are damaged: refused by the loader before it reserves anything.

TEST_F(RogueTest, DamagedHeadersAreTheModulesLoadErrorAndReserveNothing) {
  const std::vector<uint8_t> small = ReadBytes(kRogues + "/RoguePortLoop.efi");
  const std::vector<uint8_t> relocated = ReadBytes(kFirmware + "/X64/LanSleepSmm.efi");
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(relocated.empty());
  ASSERT_NE(FirstRelocationBlock(relocated), 0u) << "LanSleepSmm carries base relocations";
  using Patch = std::function<void(std::vector<uint8_t>&)>;
  const auto field = [](size_t offset, uint32_t value) -> Patch {
    return [=](std::vector<uint8_t>& b) { Put32(b, OptionalHeader(b) + offset, value); };
  };
  const auto block = [](size_t offset, uint32_t value) -> Patch {
    return [=](std::vector<uint8_t>& b) { Put32(b, FirstRelocationBlock(b) + offset, value); };
  };
  const struct {
    const char* what;
    const std::vector<uint8_t>& base;
    Patch patch;
    const char* message;
  } cases[] = {
      {"SizeOfImage 4 GiB in a small file", small, field(pecoff::kOhSizeOfImage, 0xFFFFFFFF),
       "SizeOfImage 0xFFFFFFFF is more than"},
      {"SizeOfImage past the arena", relocated,
       field(pecoff::kOhSizeOfImage, sim::Arena::kSize + 0x1000), "SizeOfImage 0x1001000"},
      {"SectionAlignment of 2 GiB", relocated, field(pecoff::kOhSectionAlignment, 0x80000000),
       "SectionAlignment 0x80000000"},
      {"SectionAlignment not a power of two", relocated, field(pecoff::kOhSectionAlignment, 0x1800),
       "SectionAlignment 0x1800"},
      {"relocation directory outside the image", relocated,
       [](std::vector<uint8_t>& b) {
         Put32(b, Directory(b, pecoff::kDirectoryBaseRelocation), 0xFFFFFF00);
       },
       "lies outside the image"},
      {"relocation block of size 0", relocated, block(pecoff::kRbBlockSize, 0), "bad size 0x0"},
      {"relocation block larger than its directory", relocated,
       block(pecoff::kRbBlockSize, 0x7FFFFFF8), "bad size 0x7ffffff8"},
      {"relocation block of an odd size", relocated, block(pecoff::kRbBlockSize, 0x0B),
       "bad size 0xb"},
      {"relocations of a page past the image", relocated, block(pecoff::kRbPageRva, 0xFFFFF000),
       "past the image"},
      {"section data past the end of the file", relocated,
       [](std::vector<uint8_t>& b) {
         const pecoff::Image pe = *pecoff::ParseImage(b).image;
         Put32(b, pe.sectionTableOffset + pecoff::kShPointerToRawData, 0xFFFFFE00);
       },
       "runs past the end of the file"},
      {"entry point outside the image", relocated,
       field(pecoff::kOhAddressOfEntryPoint, 0xFFFFFFF0), "entry point 0xFFFFFFF0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.base;
    c.patch(bytes);
    EXPECT_FALSE(Dispatch(FirmwareWith("headers", "CardReaderDxe", bytes), "CardReaderDxe",
                          ImageKind::kDxeDriver));
    EXPECT_NE(load_error_.find(c.message), std::string::npos) << load_error_;
    EXPECT_EQ(ArenaGrowth(), 0u) << "nothing reserved for a refused image";
    EXPECT_EQ(board_->core.FindImage("CardReaderDxe", false), nullptr);
    load_error_.clear();
  }
}

// No data directories at all: the loader finds no relocations and places the image away from
// its link base unrelocated, as a firmware core would; the SMRAM copy then faults on its first
// absolute address, inside Register, and that is LanSleepSmm's fault alone.
TEST_F(RogueTest, AnSmmDriverWithoutDirectoriesFaultsInsideRegisterAsItsOwnFault) {
  std::vector<uint8_t> bytes = ReadBytes(kFirmware + "/X64/LanSleepSmm.efi");
  ASSERT_FALSE(bytes.empty());
  Put32(bytes, OptionalHeader(bytes) + pecoff::kOhNumberOfRvaAndSizes64, 0);
  ASSERT_TRUE(Dispatch(FirmwareWith("no-directories", "LanSleepSmm", bytes), "LanSleepSmm",
                       ImageKind::kSmmDriver))
      << load_error_;
  const sim::LoadedImage* boot = board_->core.FindImage("LanSleepSmm", false);
  const sim::LoadedImage* smram = board_->core.FindImage("LanSleepSmm", true);
  ASSERT_TRUE(boot && smram);
  EXPECT_EQ(smram->entry_outcome.end, CallOutcome::End::kFault) << smram->entry_outcome.Describe();
  EXPECT_EQ(boot->entry_outcome.end, CallOutcome::End::kFault) << boot->entry_outcome.Describe();
  EXPECT_NE(boot->entry_outcome.what.find("in a call Register made"), std::string::npos)
      << boot->entry_outcome.Describe();
  EXPECT_EQ(board_->core.cpu()->Depth(), 0u);
}

// ---- boardsim on a firmware directory with a rogue in a module's place.

using Result = sim::testing::ProgramResult;
using sim::testing::Boardsim;

TEST(RogueBoardsimTest, ARunWithARogueCompletesAndReportsTheModulesEntry) {
  std::vector<uint8_t> huge = ReadBytes(kRogues + "/RoguePortLoop.efi");
  ASSERT_FALSE(huge.empty());
  Put32(huge, OptionalHeader(huge) + pecoff::kOhSizeOfImage, 0xFFFFFFFF);
  std::vector<uint8_t> no_directories = ReadBytes(kFirmware + "/X64/LanSleepSmm.efi");
  ASSERT_FALSE(no_directories.empty());
  Put32(no_directories, OptionalHeader(no_directories) + pecoff::kOhNumberOfRvaAndSizes64, 0);
  const struct {
    const char* what;
    const char* slot;
    std::vector<uint8_t> bytes;
    const char* report;
    // The run's count of trace events: the port loop fills the trace, and the count goes on
    // past what it keeps.
    uint64_t least_trace_events = 0;
  } cases[] = {
      {"port loop", "CardReaderDxe", ReadBytes(kRogues + "/RoguePortLoop.efi"),
       "CardReaderDxe did not return: hang at CardReaderDxe+", sim::Cpu::kAccessBound},
      {"service loop", "BatteryIdDxe", ReadBytes(kRogues + "/RogueStallLoop.efi"),
       "BatteryIdDxe did not return: hang at BatteryIdDxe+"},
      {"fault inside Register", "LanSleepSmm", ReadBytes(kRogues + "/RogueSmmFaultInSmram.efi"),
       "LanSleepSmm (SMRAM) did not return: fault at LanSleepSmm (SMRAM)+"},
      {"LanSleepSmm without data directories", "LanSleepSmm", no_directories,
       "LanSleepSmm (SMRAM) did not return: fault at LanSleepSmm (SMRAM)+"},
      {"SizeOfImage 4 GiB", "CardReaderDxe", huge, "CardReaderDxe was not loaded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = FirmwareWith(std::string("boardsim-") + c.slot, c.slot, c.bytes);
    const Result r = Boardsim("--images real --image-dir " + dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    const size_t summary = r.out.find("trace events: ");
    ASSERT_NE(summary, std::string::npos) << "the run reached its summary";
    EXPECT_GE(std::stoull(r.out.substr(summary + std::strlen("trace events: "))),
              c.least_trace_events);
  }
  RemoveCopies();
}

} // namespace
