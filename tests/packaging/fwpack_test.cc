// The packaging tool's own rules: how a dependency expression compiles and what it refuses, how
// a PE image becomes a TE image that runs in place, on a small hand-made image, and what it
// refuses to pack or read.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "depex.h"
#include "error.h"
#include "files.h"
#include "module_inf.h"
#include "pi/pi_layout.h"
#include "te_image.h"
#include "volume.h"

namespace fwpack {
using namespace pi; // the on-flash layouts
namespace {

struct DepexCase {
  const char* text;
  DepexPhase phase;
  std::vector<std::string> program; // DescribeDepex lines without the GUID text
};

std::vector<std::string> Ops(const Depex& d) {
  std::vector<std::string> ops;
  for (const std::string& line : DescribeDepex(d)) {
    ops.push_back(line.substr(0, line.find(' ', 5))); // "PUSH gName" or the opcode
  }
  return ops;
}

TEST(DepexTest, CompilesToPostfixWithAndBindingTighterThanOr) {
  const DepexCase cases[] = {
      {"gBoardInfoPpiGuid", DepexPhase::Pei, {"PUSH gBoardInfoPpiGuid", "END"}},
      {"TRUE", DepexPhase::Dxe, {"TRUE", "END"}},
      {"gBoardDataProtocolGuid AND gByteStoreProtocolGuid AND gBoardQueryProtocolGuid",
       DepexPhase::Dxe,
       {"PUSH gBoardDataProtocolGuid", "PUSH gByteStoreProtocolGuid", "AND",
        "PUSH gBoardQueryProtocolGuid", "AND", "END"}},
      {"gBoardDataProtocolGuid OR gByteStoreProtocolGuid AND NOT gBoardQueryProtocolGuid",
       DepexPhase::Dxe,
       {"PUSH gBoardDataProtocolGuid", "PUSH gByteStoreProtocolGuid",
        "PUSH gBoardQueryProtocolGuid", "NOT", "AND", "OR", "END"}},
      {"(gBoardDataProtocolGuid OR gByteStoreProtocolGuid) AND FALSE",
       DepexPhase::Dxe,
       {"PUSH gBoardDataProtocolGuid", "PUSH gByteStoreProtocolGuid", "OR", "FALSE", "AND", "END"}},
  };
  for (const DepexCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Ops(CompileDepex(c.text, c.phase)), c.program);
  }
}

TEST(DepexTest, PushCarriesTheGuidBytes) {
  const Depex d = CompileDepex("gBoardInfoPpiGuid", DepexPhase::Pei);
  ASSERT_EQ(d.program.size(), 1u + sizeof(EFI_GUID) + 1u);
  EXPECT_EQ(d.program[0], kDepexPush);
  const EFI_GUID boardInfo = {
      0xB992BB36, 0xFAEE, 0x45E6, {0xAD, 0x85, 0xDC, 0xFD, 0xFE, 0x4A, 0xE3, 0x96}};
  EXPECT_EQ(std::memcmp(&d.program[1], &boardInfo, sizeof(boardInfo)), 0);
  EXPECT_EQ(d.program.back(), kDepexEnd);
}

TEST(DepexTest, RefusesWhatADispatcherCouldNotWaitFor) {
  const std::pair<const char*, DepexPhase> cases[] = {
      {"", DepexPhase::Dxe},                                                   // nothing at all
      {"gNoSuchProtocolGuid", DepexPhase::Dxe},                                // unknown name
      {"gBoardInfoPpiGuid", DepexPhase::Dxe},                                  // a PPI in DXE
      {"gBoardDataProtocolGuid", DepexPhase::Pei},                             // a protocol in PEI
      {"(gBoardDataProtocolGuid AND gByteStoreProtocolGuid", DepexPhase::Dxe}, // unbalanced
      {"gBoardDataProtocolGuid AND", DepexPhase::Dxe},                         // missing operand
      {"gBoardDataProtocolGuid gByteStoreProtocolGuid", DepexPhase::Dxe},      // no operator
      {"BEFORE gBoardDataProtocolGuid", DepexPhase::Dxe},                      // not supported
  };
  for (const auto& [text, phase] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CompileDepex(text, phase), Error);
  }
}

// gBoardDataProtocolGuid inside `levels` parentheses, NOTs, or both.
std::string Nested(int levels, const char* open, const char* close) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += open;
  }
  text += "gBoardDataProtocolGuid";
  for (int i = 0; i < levels; ++i) {
    text += close;
  }
  return text;
}

TEST(DepexTest, NestingStopsAtTheLimit) {
  struct Form {
    const char* open;
    const char* close;
    int levelsEach;
  };
  const Form forms[] = {{"(", ")", 1}, {"NOT ", "", 1}, {"NOT (", ")", 2}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.open);
    const int atLimit = kMaxDepexNesting / f.levelsEach;
    EXPECT_NO_THROW(CompileDepex(Nested(atLimit, f.open, f.close), DepexPhase::Dxe));
    EXPECT_THROW(CompileDepex(Nested(atLimit + 1, f.open, f.close), DepexPhase::Dxe), Error);
  }
}

// A 32-bit PE image linked at base 0 with file offsets equal to RVAs: headers, then one section
// at 0x200 whose word at 0x210 holds the absolute address 0x230 and whose tail is the base
// relocation block for it.
struct TinyPe {
  static constexpr uint32_t kPeHeader = 0x40;
  static constexpr uint32_t kOptional = kPeHeader + 4 + 20;
  static constexpr uint32_t kSectionTable = kOptional + 224;
  static constexpr uint32_t kSection = 0x200;
  static constexpr uint32_t kSite = 0x210;
  static constexpr uint32_t kTarget = 0x230;
  static constexpr uint32_t kRelocs = 0x240;

  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x260, 0);

  void Put(uint32_t at, uint32_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }

  TinyPe() {
    Put(0, 0x5A4D, 2);
    Put(0x3C, kPeHeader, 4);
    Put(kPeHeader, 0x4550, 4);
    Put(kPeHeader + 4, 0x014C, 2);    // i386
    Put(kPeHeader + 4 + 2, 1, 2);     // one section
    Put(kPeHeader + 4 + 16, 224, 2);  // optional header size
    Put(kOptional, 0x010B, 2);        // PE32
    Put(kOptional + 16, kSection, 4); // entry point
    Put(kOptional + 20, kSection, 4); // base of code
    Put(kOptional + 32, 0x20, 4);     // section alignment
    Put(kOptional + 36, 0x20, 4);     // file alignment
    Put(kOptional + 56, 0x260, 4);    // size of image
    Put(kOptional + 60, 0x200, 4);    // size of headers
    Put(kOptional + 68, 11, 2);       // boot-service driver
    Put(kOptional + 92, 16, 4);       // data directories
    Put(kOptional + 96 + 5 * 8, kRelocs, 4);
    Put(kOptional + 96 + 5 * 8 + 4, 12, 4);
    std::memcpy(&bytes[kSectionTable], ".text", 5);
    Put(kSectionTable + 8, 0x60, 4); // virtual size
    Put(kSectionTable + 12, kSection, 4);
    Put(kSectionTable + 16, 0x60, 4); // raw size
    Put(kSectionTable + 20, kSection, 4);
    Put(kSite, kTarget, 4);
    Put(kRelocs, kSection, 4);                        // page
    Put(kRelocs + 4, 12, 4);                          // block size: header and two entries
    Put(kRelocs + 8, 0x3000 | (kSite - kSection), 2); // HIGHLOW
    Put(kRelocs + 10, 0, 2);                          // ABSOLUTE padding
  }
};

TEST(TeImageTest, HeaderReplacesThePeHeadersAndRelocationsFollowTheNewBase) {
  const TinyPe tiny;
  const pecoff::Image pe = ParsePe(tiny.bytes);
  const uint64_t teHeaderAddress = 0xFFE000A8;
  const TeImage te = MakeTeImage(pe, teHeaderAddress);
  const uint64_t shift = TinyPe::kSectionTable - sizeof(TeImageHeader);
  EXPECT_EQ(te.strippedSize, TinyPe::kSectionTable);
  EXPECT_EQ(te.imageBase, teHeaderAddress - shift);
  ASSERT_EQ(te.bytes.size(), tiny.bytes.size() - shift);

  TeImageHeader header;
  std::memcpy(&header, te.bytes.data(), sizeof(header));
  EXPECT_EQ(header.Signature, kTeSignature);
  EXPECT_EQ(header.Machine, 0x014C);
  EXPECT_EQ(header.NumberOfSections, 1);
  EXPECT_EQ(header.Subsystem, 11);
  EXPECT_EQ(header.StrippedSize, TinyPe::kSectionTable);
  EXPECT_EQ(header.AddressOfEntryPoint, TinyPe::kSection);
  EXPECT_EQ(header.ImageBase, te.imageBase);
  EXPECT_EQ(header.DataDirectory[kTeDirectoryBaseRelocation].VirtualAddress, TinyPe::kRelocs);
  EXPECT_EQ(header.DataDirectory[kTeDirectoryBaseRelocation].Size, 12u);

  uint32_t site;
  std::memcpy(&site, &te.bytes[TinyPe::kSite - shift], 4);
  EXPECT_EQ(site, static_cast<uint32_t>(te.imageBase + TinyPe::kTarget));
  // Everything else is the PE file from its section table on, unchanged.
  std::vector<uint8_t> rest(te.bytes.begin() + sizeof(TeImageHeader), te.bytes.end());
  std::vector<uint8_t> original(tiny.bytes.begin() + TinyPe::kSectionTable, tiny.bytes.end());
  std::memcpy(&original[TinyPe::kSite - TinyPe::kSectionTable], &site, 4);
  EXPECT_EQ(rest, original);
}

TEST(TeImageTest, RefusesImagesThatCannotRunInPlace) {
  const std::pair<const char*, std::function<void(TinyPe&)>> cases[] = {
      {"file offset differs from RVA",
       [](TinyPe& t) { t.Put(TinyPe::kSectionTable + 20, TinyPe::kSection + 0x20, 4); }},
      {"zero-filled tail", [](TinyPe& t) { t.Put(TinyPe::kSectionTable + 8, 0x80, 4); }},
      // The two above as a well-formed image: the section's raw data within the file, its loaded
      // size within SizeOfImage.
      {"file offset differs from RVA, within the file",
       [](TinyPe& t) { t.Put(TinyPe::kSectionTable + 20, TinyPe::kSection - 0x20, 4); }},
      {"zero-filled tail within SizeOfImage",
       [](TinyPe& t) {
         t.Put(TinyPe::kSectionTable + 8, 0x80, 4);
         t.Put(TinyPe::kOptional + 56, 0x280, 4);
       }},
      {"relocation type HIGH", [](TinyPe& t) { t.Put(TinyPe::kRelocs + 8, 0x1010, 2); }},
      {"relocation in the stripped headers",
       [](TinyPe& t) {
         t.Put(TinyPe::kRelocs, 0, 4);
         t.Put(TinyPe::kRelocs + 8, 0x3000 | 0x40, 2);
       }},
      {"relocation block larger than the directory",
       [](TinyPe& t) { t.Put(TinyPe::kRelocs + 4, 16, 4); }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    TinyPe tiny;
    damage(tiny);
    EXPECT_THROW(MakeTeImage(ParsePe(tiny.bytes), 0xFFE000A8), Error);
  }
  // A 32-bit image that would end past 4 GiB.
  EXPECT_THROW(MakeTeImage(ParsePe(TinyPe().bytes), 0xFFFFFFF0), Error);
}

constexpr EFI_GUID kFirstGuid = {
    0x0C1A5E77, 0x2B4D, 0x4E0A, {0x9F, 0x31, 0x6D, 0x52, 0x08, 0xB7, 0x44, 0xE1}};
constexpr EFI_GUID kSecondGuid = {
    0x5B0E93D2, 0x7C11, 0x4A6F, {0x8E, 0x20, 0x1F, 0xC4, 0x39, 0xA6, 0x0D, 0x72}};

// TinyPe as a PEI module that waits for nothing.
Module PeiModule(const TinyPe& tiny, const std::string& name = "TinyPei",
                 const EFI_GUID& guid = kFirstGuid) {
  SourceInf inf;
  inf.baseName = name;
  inf.fileGuid = guid;
  inf.moduleType = "PEIM";
  inf.versionString = "1.0";
  inf.depex = "TRUE";
  return MakeModule(name, ModuleKind::Peim, std::move(inf), ParsePe(tiny.bytes));
}

constexpr VolumePlacement kPlacement = {0xFFE00000, 0x10000, 0x1000};

// The image starts the stripped bytes less the TE header below that header: a header lower than
// that would need an ImageBase below 0, which is refused, not wrapped round. At the limit the
// image starts at address 0.
TEST(TeImageTest, RefusesAHeaderTooLowForTheBytesItStrips) {
  const pecoff::Image pe = ParsePe(TinyPe().bytes);
  const uint64_t shift = TinyPe::kSectionTable - sizeof(TeImageHeader);
  for (const uint64_t at : {uint64_t{0}, uint64_t{0xA8}, shift - 1}) {
    SCOPED_TRACE(at);
    try {
      MakeTeImage(pe, at);
      ADD_FAILURE() << "made";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("below address 0"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(MakeTeImage(pe, shift).imageBase, 0u);
  // A volume at flash address 0 puts the PEI module's TE header there.
  try {
    BuildVolume({0, 0x10000, 0x1000}, {PeiModule(TinyPe())});
    ADD_FAILURE() << "packed";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("TinyPei: a TE header at"), std::string::npos) << e.what();
  }
}

TEST(VolumeTest, RefusesPlacementsThatCannotHoldTheVolume) {
  constexpr uint32_t kHeader = sizeof(FirmwareVolumeHeader) + 2 * sizeof(FvBlockMapEntry);
  const std::pair<const char*, VolumePlacement> cases[] = {
      {"no bytes", {0xFFE00000, 0, 0x10}},
      {"one block smaller than the header", {0xFFE00000, 0x10, 0x10}},
      {"one byte short of the header", {0xFFE00000, kHeader - 1, 1}},
      {"no block size", {0xFFE00000, 0x10000, 0}},
      {"not whole blocks", {0xFFE00000, 0x10000, 0x3000}},
      {"base not 64 KiB aligned", {0xFFE08000, 0x10000, 0x1000}},
      {"ends past 4 GiB", {0xFFFF0000, 0x20000, 0x1000}},
      {"base plus size wraps past 2^64", {0xFFFFFFFFFFFF0000, 0x20000, 0x1000}},
  };
  for (const auto& [what, placement] : cases) {
    SCOPED_TRACE(what);
    EXPECT_THROW(BuildVolume(placement, {}), Error);
  }
  EXPECT_THROW(BuildVolume({0xFFE00000, 0x100, 0x100}, {PeiModule(TinyPe())}), Error)
      << "a file larger than the volume";
  // The limits themselves: a volume of just the header, and one that ends at 4 GiB.
  EXPECT_EQ(BuildVolume({0, kHeader, 1}, {}).bytes.size(), kHeader);
  EXPECT_EQ(BuildVolume({0xFFFF0000, 0x10000, 0x1000}, {}).bytes.size(), 0x10000u);
}

TEST(VolumeTest, RefusesTwoFilesWithOneGuid) {
  const Module first = PeiModule(TinyPe(), "FirstPei", kFirstGuid);
  EXPECT_NO_THROW(BuildVolume(kPlacement, {first, PeiModule(TinyPe(), "SecondPei", kSecondGuid)}));
  EXPECT_THROW(BuildVolume(kPlacement, {first, PeiModule(TinyPe(), "SecondPei", kFirstGuid)}),
               Error);
}

TEST(VolumeTest, RefusesPeiImagesItCannotPlace) {
  // Low in memory, so that no image is refused merely for ending past 4 GiB.
  const VolumePlacement low = {0x10000, 0x10000, 0x1000};
  auto pack = [&](const TinyPe& tiny) { return BuildVolume(low, {PeiModule(tiny)}); };
  ASSERT_NO_THROW(pack(TinyPe()));
  const std::pair<const char*, std::function<void(TinyPe&)>> cases[] = {
      {"section alignment 0", [](TinyPe& t) { t.Put(TinyPe::kOptional + 32, 0, 4); }},
      {"section alignment not a power of two",
       [](TinyPe& t) { t.Put(TinyPe::kOptional + 32, 0x30, 4); }},
      {"section alignment past the largest file data alignment",
       [](TinyPe& t) { t.Put(TinyPe::kOptional + 32, 0x20000, 4); }},
      {"entry point past the image", [](TinyPe& t) { t.Put(TinyPe::kOptional + 16, 0x10000, 4); }},
      {"entry point in the headers", [](TinyPe& t) { t.Put(TinyPe::kOptional + 16, 0x40, 4); }},
      {"SizeOfImage past the end of the file",
       [](TinyPe& t) { t.Put(TinyPe::kOptional + 56, 0x280, 4); }},
      {"SizeOfImage of 3.75 GiB", [](TinyPe& t) { t.Put(TinyPe::kOptional + 56, 0xF0000000, 4); }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    TinyPe tiny;
    damage(tiny);
    try {
      pack(tiny);
      ADD_FAILURE() << "packed";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("TinyPei: ")) << e.what();
    }
  }
}

// A fresh folder of this test's own.
class FilesTest : public testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           fmt::format("fwpack_{}_{}",
                       testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(FilesTest, ReadingSaysWhichPathIsNotAFile) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> readers[] = {
      {"image", [](const std::filesystem::path& p) { ReadBytes(p); }},
      {"module description", [](const std::filesystem::path& p) { ReadSourceInf(p); }},
  };
  for (const std::filesystem::path& path : {dir_, dir_ / "missing"}) {
    for (const auto& [what, read] : readers) {
      SCOPED_TRACE(fmt::format("{} {}", what, path.string()));
      try {
        read(path);
        ADD_FAILURE() << "read";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(FilesTest, WritingMakesTheFoldersOrSaysWhyNot) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  WriteBytes(dir_ / "a" / "b.bin", bytes);
  EXPECT_EQ(ReadBytes(dir_ / "a" / "b.bin"), bytes);
  EXPECT_THROW(WriteBytes(dir_ / "a" / "b.bin" / "c.bin", bytes), Error) << "folder under a file";

  // A bare file name, with no folder to make.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_NO_THROW(WriteBytes("d.bin", bytes));
  std::filesystem::current_path(before);
  EXPECT_EQ(ReadBytes(dir_ / "d.bin"), bytes);
}

// The module description's MODULE_TYPE is copied into the as-built one: it must be the type of
// the kind the module is packed as.
TEST(ModuleTest, RefusesAModuleTypeThatIsNotItsKinds) {
  const std::pair<ModuleKind, const char*> cases[] = {
      {ModuleKind::Peim, "FOO"},
      {ModuleKind::Peim, "DXE_DRIVER"},
      {ModuleKind::SmmDriver, "PEIM"},
      {ModuleKind::SmmDriver, "DXE_DRIVER"},
      {ModuleKind::DxeDriver, "DXE_SMM_DRIVER"},
      {ModuleKind::DxeDriver, ""},
  };
  for (const auto& [kind, type] : cases) {
    SCOPED_TRACE(fmt::format("{} as {}", type, ModuleType(kind)));
    SourceInf inf;
    inf.baseName = "TinyPei";
    inf.fileGuid = kFirstGuid;
    inf.moduleType = type;
    inf.versionString = "1.0";
    inf.depex = "TRUE";
    try {
      MakeModule("TinyPei", kind, std::move(inf), ParsePe(TinyPe().bytes));
      ADD_FAILURE() << "made";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(fmt::format("MODULE_TYPE {} in", type)),
                std::string::npos)
          << e.what();
    }
  }
}

// A module description is read line by line: a define given twice, a section nobody reads and a
// line outside every section are refused with the file and the line, not passed over.
TEST_F(FilesTest, AModuleDescriptionThatSaysAThingTwiceOrOutOfPlaceIsRefused) {
  const std::string defines = "[Defines]\n"
                              "  BASE_NAME = TinyPei\n"
                              "  FILE_GUID = 0C1A5E77-2B4D-4E0A-9F31-6D5208B744E1\n"
                              "  MODULE_TYPE = PEIM\n"
                              "  VERSION_STRING = 1.0\n";
  const std::string depex = "[Depex]\n  TRUE\n";
  const std::pair<std::string, const char*> cases[] = {
      {defines + depex, nullptr},
      {"# a comment first\n" + defines + "[Sources]\n  entry.cc\n" + depex, nullptr},
      {defines + "  MODULE_TYPE = DXE_DRIVER\n" + depex,
       ":6: MODULE_TYPE is given again (first on line 4)"},
      {defines + "  BASE_NAME = Other\n" + depex, ":6: BASE_NAME is given again"},
      {defines + "[Protocol]\n  gBoardDataProtocolGuid\n" + depex,
       ":6: unknown section [Protocol]"},
      {defines + "[Dpex]\n  FALSE\n", ":6: unknown section [Dpex]"},
      {"BASE_NAME = TinyPei\n" + defines + depex, ":1: a line before the first section"},
  };
  const std::filesystem::path path = dir_ / "Tiny.inf";
  for (const auto& [text, refusal] : cases) {
    SCOPED_TRACE(text);
    std::ofstream(path) << text;
    if (refusal == nullptr) {
      const SourceInf inf = ReadSourceInf(path);
      EXPECT_EQ(inf.moduleType, "PEIM");
      EXPECT_EQ(inf.depex, "TRUE");
      continue;
    }
    try {
      ReadSourceInf(path);
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string() + refusal), std::string::npos) << e.what();
    }
  }
}

// An option left without its value does not take the next option as one: the command is refused,
// naming both, and nothing is written.
TEST_F(FilesTest, TheCommandLineRefusesAnOptionAsAnotherOnesValue) {
  const std::string placement = "--base 0xFFE00000 --size 0x10000 --block-size 0x1000";
  const std::string volume = (dir_ / "v.fv").string();
  const std::string package = (dir_ / "package").string();
  const std::string layout = (dir_ / "layout.txt").string();
  const std::string module =
      "'TinyPei|PEIM|" + (dir_ / "tiny.efi").string() + "|" + (dir_ / "Tiny.inf").string() + "'";
  const std::pair<std::string, const char*> cases[] = {
      {fmt::format("{} --volume {} --package-dir {} --module --layout {}", placement, volume,
                   package, layout),
       "--module: --layout is an option, not a value"},
      {fmt::format("{} --volume {} --package-dir {} --layout --module {}", placement, volume,
                   package, module),
       "--layout: --module is an option, not a value"},
      {fmt::format("{} --volume --package-dir {} --module {}", placement, package, module),
       "--volume: --package-dir is an option, not a value"},
  };
  for (const auto& [arguments, refusal] : cases) {
    SCOPED_TRACE(arguments);
    const std::string command = std::string(FWPACK_PROGRAM) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (const size_t n = fread(buffer, 1, sizeof(buffer), pipe)) {
      out.append(buffer, n);
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;
    EXPECT_NE(out.find(refusal), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(volume));
    EXPECT_FALSE(std::filesystem::exists(layout));
  }
}

} // namespace
} // namespace fwpack
