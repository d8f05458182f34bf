// platform-modules.fv and the per-module files as UEFIExtract reads them: the volume parses
// cleanly, every module is a file with its GUID, type and sections, each dependency expression
// decodes to the protocols or PPI the module waits for, and the PEI module's TE image is rebased
// to where it lies in flash. Damaged copies show that UEFIExtract's checks can fail.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "board/board_data.h"
#include "board/board_info_ppi.h"
#include "board/board_query.h"
#include "board/board_signal.h"
#include "board/byte_store.h"
#include "board/device_id.h"
#include "board/smm_variable.h"
#include "deliverables.h"
#include "pecoff/pe_image.h"
#include "protocols/card_reader.h"
#include "uefi/framework_smm.h"
#include "uefiextract.h"

namespace packaging {
namespace {

namespace fs = std::filesystem;

// The message every standalone module volume draws: the volume top file holds the reset vector
// and belongs to the boot-block volume, not to this one.
constexpr const char* kNoVolumeTopFile =
    "parse: not a single Volume Top File is found, the image may be corrupted";

// The text form must match the dump's character for character, since it is compared as a string:
// upper-case hex, with the first two Data4 bytes as the fourth group and the other six as the
// fifth. {0x0C1A5E77, 0x2B4D, 0x4E0A, {0x9F, 0x31, 0x6D, 0x52, 0x08, 0xB7, 0x44, 0xE1}} becomes
// 0C1A5E77-2B4D-4E0A-9F31-6D5208B744E1.
std::string GuidText(const EFI_GUID& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// The value is checked against the decoded dependency expressions, the name against the
// declarations in PlatformModules.dec.
struct NamedGuid {
  const char* name;
  EFI_GUID value;
};

const NamedGuid kSmmBase = {"gEfiSmmBaseProtocolGuid", EFI_SMM_BASE_PROTOCOL_GUID};
const NamedGuid kBoardData = {"gBoardDataProtocolGuid", BOARD_DATA_PROTOCOL_GUID};
const NamedGuid kBoardQuery = {"gBoardQueryProtocolGuid", BOARD_QUERY_PROTOCOL_GUID};
const NamedGuid kByteStore = {"gByteStoreProtocolGuid", BYTE_STORE_PROTOCOL_GUID};
const NamedGuid kDeviceId = {"gDeviceIdProtocolGuid", DEVICE_ID_PROTOCOL_GUID};
const NamedGuid kBoardSignal = {"gBoardSignalProtocolGuid", BOARD_SIGNAL_PROTOCOL_GUID};
const NamedGuid kSmmVariable = {"gSmmVariableProtocolGuid", SMM_VARIABLE_PROTOCOL_GUID};
const NamedGuid kCardReaderReady = {"gCardReaderReadyProtocolGuid",
                                    CARD_READER_READY_PROTOCOL_GUID};
const NamedGuid kBoardInfo = {"gBoardInfoPpiGuid", BOARD_INFO_PPI_GUID};

// What each module must wait for before the dispatcher starts it: all of them ANDed.
struct ExpectedModule {
  // Has to equal the stem of the source .inf, the UI section's text, the folder in the package and
  // the deliverable's name; the tests look the module up by it in all four places.
  const char* name;
  // Picks the expected file type, image section and dependency kind. It is false for the SMM
  // drivers too, which are packed as DXE driver files.
  bool pei;
  // Order matters: the pushes are compared in sequence, so a logically equal expression with its
  // operands swapped fails.
  std::vector<NamedGuid> depex;
};

// The PEI module has to stay first, because the TE image test and the damage test both take
// kExpected[0] as the PEI file.
const std::vector<ExpectedModule> kExpected = {
    {"BoardPpiPei", true, {kBoardInfo}},
    {"BatteryIdDxe", false, {kBoardQuery, kBoardData}},
    {"CardReaderDxe", false, {kBoardQuery, kBoardData}},
    // Captures what CardReaderDxe programmed, so it comes after CARD_READER_READY_PROTOCOL.
    {"CardReaderSmm", false, {kSmmBase, kCardReaderReady, kBoardData}},
    {"DeviceFlagDxe", false, {kBoardData, kDeviceId, kByteStore}},
    {"KbcSetupDxe", false, {kBoardData, kByteStore, kBoardQuery}},
    {"LanSleepSmm", false, {kSmmBase, kSmmVariable, kBoardSignal}},
};

// UEFIExtract's decoding of "g1 AND g2 AND ...".
std::vector<std::string> DepexLines(const std::vector<NamedGuid>& guids) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < guids.size(); ++i) {
    lines.push_back("PUSH " + GuidText(guids[i].value));
    // The operator follows its second operand, so three GUIDs give PUSH, PUSH, AND, PUSH, AND,
    // END, and a single one gives just PUSH, END.
    if (i > 0) {
      lines.emplace_back("AND");
    }
  }
  lines.emplace_back("END");
  return lines;
}

// A value of the source module description's [Defines].
std::string SourceDefine(const std::string& module, const std::string& key) {
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(kSourceDir) / "modules")) {
    if (entry.path().filename() == module + ".inf") {
      std::ifstream in(entry.path());
      std::string line;
      // The whole line has to match, with the value as one word: a define with a trailing comment
      // is not recognised. The key goes into the pattern unescaped, so it must hold no regex
      // characters.
      const std::regex define("^\\s*" + key + "\\s*=\\s*(\\S+)\\s*$");
      std::smatch match;
      while (std::getline(in, line)) {
        if (std::regex_match(line, match, define)) {
          return match[1];
        }
      }
    }
  }
  // Reached when no description has that file name or none of its lines defines the key; the
  // caller gets no other sign of it.
  return "";
}

// The suffix is 7 characters long, so the size test also demands a checksum value before it. A
// line ending in ", invalid" fails, because its last 7 characters are "invalid".
bool Valid(const std::string& checksumLine) {
  return checksumLine.size() > 7 && checksumLine.ends_with(", valid");
}

// The volume is extracted and read once for the whole suite. Both results are const and shared by
// the tests, so a test that wants to alter the volume works on its own copy.
class PackagingTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    extraction_ = new Extraction(RunUefiExtract(kVolumePath, "all"));
    volume_ = new std::vector<uint8_t>(ReadBytes(kVolumePath));
  }
  static void TearDownTestSuite() {
    delete extraction_;
    delete volume_;
  }

  // Null means either no file with the module's GUID or more than one, so a duplicate is caught as
  // well as a missing file. Callers assert on the result before using it.
  static const DumpItem* ModuleFile(const std::string& name) {
    const auto files = extraction_->Where("File GUID", SourceDefine(name, "FILE_GUID"));
    return files.size() == 1 ? files[0] : nullptr;
  }

  static const Extraction* extraction_;
  static const std::vector<uint8_t>* volume_;
};

const Extraction* PackagingTest::extraction_ = nullptr;
const std::vector<uint8_t>* PackagingTest::volume_ = nullptr;

TEST_F(PackagingTest, VolumeParsesWithNothingReportedButTheMissingBootBlock) {
  ASSERT_EQ(extraction_->exitStatus, 0);
  // Comparing the whole list makes an additional message fail the test, and so does the absence of
  // the expected one.
  EXPECT_EQ(extraction_->messages, std::vector<std::string>{kNoVolumeTopFile});

  const auto volumes = extraction_->Where("Type", "Volume");
  ASSERT_EQ(volumes.size(), 1u);
  const DumpItem& v = *volumes[0];
  EXPECT_EQ(v.Get("Subtype"), "FFSv2");
  EXPECT_EQ(v.Get("Signature"), "_FVH");
  EXPECT_EQ(v.Get("Revision"), "2");
  // Polarity 1 means erased flash reads as ones, which is also why the file State bits below are
  // stored inverted.
  EXPECT_EQ(v.Get("Erase polarity"), "1");
  EXPECT_TRUE(Valid(v.Get("Checksum"))) << v.Get("Checksum");
  EXPECT_EQ(Number(v.Get("Full size")), kVolumeSize);
  EXPECT_EQ(volume_->size(), kVolumeSize);
}

TEST_F(PackagingTest, EveryModuleIsOneFileWithItsGuidTypeAndSections) {
  const auto files = extraction_->Where("Type", "File");
  std::set<std::string> seen;
  for (const ExpectedModule& m : kExpected) {
    SCOPED_TRACE(m.name);
    const DumpItem* file = ModuleFile(m.name);
    ASSERT_NE(file, nullptr) << "no single file with the GUID of " << m.name << ".inf";
    seen.insert(m.name);
    EXPECT_EQ(file->Get("Subtype"), m.pei ? "PEI module" : "DXE driver");
    // The dump gives a file two Type values, the item's kind and then the FFS type byte, so both
    // are compared in order.
    EXPECT_EQ(file->All("Type"), (std::vector<std::string>{"File", m.pei ? "06h" : "07h"}));
    EXPECT_EQ(file->Get("Text"), m.name);
    // The three low state bits (header under construction, header valid, data valid) are set and
    // stored inverted for erase polarity 1: ~0x07 is 0xF8.
    EXPECT_EQ(file->Get("State"), "F8h");
    EXPECT_TRUE(Valid(file->Get("Header checksum"))) << file->Get("Header checksum");
    EXPECT_TRUE(Valid(file->Get("Data checksum"))) << file->Get("Data checksum");
    // FFS files start on 8-byte boundaries. An offset that cannot be read counts as 1, which
    // leaves remainder 1 and fails.
    EXPECT_EQ(Number(file->Get("Offset")).value_or(1) % 8, 0u);

    // Raw sections only pad; the rest come in this order.
    std::vector<std::string> sections;
    for (const DumpItem* s : extraction_->ChildrenOf(*file)) {
      if (s->Get("Subtype") != "Raw") {
        sections.push_back(s->Get("Subtype"));
      }
    }
    const std::vector<std::string> expected =
        m.pei ? std::vector<std::string>{"PEI dependency", "TE image", "UI", "Version"}
              : std::vector<std::string>{"DXE dependency", "PE32 image", "UI", "Version"};
    EXPECT_EQ(sections, expected);

    for (const DumpItem* s : extraction_->ChildrenOf(*file)) {
      if (s->Get("Subtype") == "UI") {
        EXPECT_EQ(s->Get("Text"), m.name);
      } else if (s->Get("Subtype") == "Version") {
        EXPECT_EQ(s->Get("Version string"), SourceDefine(m.name, "VERSION_STRING"));
      } else if (s->Get("Subtype") == "PE32 image") {
        const auto& d = *std::find_if(kDeliverables.begin(), kDeliverables.end(),
                                      [&](const Deliverable& x) { return x.name == m.name; });
        // A PE32 section carries the built file byte for byte. The TE image has changed headers
        // and relocated words, so it gets its own test below.
        EXPECT_EQ(s->body, ReadBytes(d.image)) << "the PE32 section is not the built image";
      }
    }
  }
  // Catches a deliverable that was added without an entry in kExpected, which the loop alone would
  // pass over.
  EXPECT_EQ(seen.size(), kDeliverables.size());
  EXPECT_EQ(files.size(), kDeliverables.size() + extraction_->Where("Subtype", "Pad").size())
      << "files other than the modules and pad files";
}

TEST_F(PackagingTest, DependencyExpressionsDecodeToWhatEachModuleWaitsFor) {
  for (const ExpectedModule& m : kExpected) {
    SCOPED_TRACE(m.name);
    const DumpItem* file = ModuleFile(m.name);
    ASSERT_NE(file, nullptr);
    const auto sections = extraction_->ChildrenOf(*file);
    ASSERT_FALSE(sections.empty());
    // Index 0 is taken without skipping Raw sections, so the dependency section must be the very
    // first. The damage test's fixed offset into the expression relies on the same layout.
    EXPECT_EQ(sections[0]->Get("Subtype"), m.pei ? "PEI dependency" : "DXE dependency");
    EXPECT_EQ(sections[0]->expression, DepexLines(m.depex));
  }
}

// Works in two stages: the header fields must agree with the section's place in the volume, then
// the flash bytes must equal an independently relocated copy of the built PE image.
TEST_F(PackagingTest, TeImageIsRebasedToWhereItLiesInFlash) {
  const ExpectedModule& pei = kExpected[0];
  const DumpItem* file = ModuleFile(pei.name);
  ASSERT_NE(file, nullptr);
  const DumpItem* te = nullptr;
  for (const DumpItem* s : extraction_->ChildrenOf(*file)) {
    if (s->Get("Subtype") == "TE image") {
      te = s;
    }
  }
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Get("Signature"), "5A56h");
  EXPECT_EQ(te->Get("Machine type"), "x86");

  // The TE header follows the section header; "Adjusted image base" is where UEFIExtract
  // computes the header to load (ImageBase + StrippedSize - 40).
  const uint64_t sectionOffset = Number(te->Get("Base")).value();
  // The section's Base counts from the start of the volume, and 4 is the size of the common
  // section header in front of the TE header.
  const uint64_t teHeaderAddress = kVolumeBase + sectionOffset + 4;
  const uint64_t imageBase = Number(te->Get("Image base")).value();
  const uint64_t stripped = Number(te->Get("Stripped size")).value();
  EXPECT_EQ(Number(te->Get("Adjusted image base")), teHeaderAddress);
  // The 40-byte TE header stands in for the stripped bytes, so the image base lies (stripped - 40)
  // below it. With 312 bytes stripped, a header at 0xFFE000A8 gives 0xFFE000A8 - 272 = 0xFFDFFF98.
  EXPECT_EQ(imageBase + stripped - 40, teHeaderAddress);

  const auto& d = *std::find_if(kDeliverables.begin(), kDeliverables.end(),
                                [&](const Deliverable& x) { return x.name == pei.name; });
  auto parsed = pecoff::ParseImage(ReadBytes(d.image));
  ASSERT_TRUE(parsed.image) << parsed.error;
  const pecoff::Image& pe = *parsed.image;
  // Section addresses are the image base plus an RVA, so the base itself must be a multiple of the
  // section alignment. 0xFFDFFF98 would fail for an alignment of 0x20, with remainder 0x18.
  EXPECT_EQ(imageBase % pe.sectionAlignment, 0u) << "sections lose their alignment in place";
  EXPECT_EQ(Number(te->Get("Address of entry point")), pe.addressOfEntryPoint);

  // Every byte of the image, read where the CPU fetches it in flash, is the PE's byte at that
  // RVA with the base relocations applied for imageBase.
  std::vector<uint8_t> expected = pe.LoadedView();
  // The entries are collected while the view still holds its link-time contents; the loop below
  // then patches that same view.
  const auto relocations = pecoff::ReadBaseRelocations(pe, expected);
  ASSERT_TRUE(relocations.error.empty()) << relocations.error;
  size_t applied = 0;
  for (const auto& r : relocations.entries) {
    if (r.type == pecoff::kRelocHighLow) {
      uint32_t value;
      std::memcpy(&value, &expected[r.rva], 4);
      // Computed in 64 bits and cut to 32. An image linked at 0 with the word 0x230 and imageBase
      // 0xFFDFFF98 gets 0xFFE001C8.
      value = static_cast<uint32_t>(value + imageBase - pe.imageBase);
      std::memcpy(&expected[r.rva], &value, 4);
      ++applied;
    } else {
      // ABSOLUTE entries only pad a relocation block and change nothing; any other type would need
      // handling that this test does not have.
      EXPECT_EQ(r.type, pecoff::kRelocAbsolute) << "at RVA " << r.rva;
    }
  }
  // Without at least one applied relocation, the comparison below could not tell a rebased image
  // from an untouched one.
  EXPECT_GT(applied, 0u);
  for (const auto& s : pe.sections) {
    for (uint32_t i = 0; i < s.LoadedSize(); ++i) {
      // An index into the volume. An address below the volume's base wraps to a huge unsigned
      // number, which the bound check catches before the read.
      const uint64_t at = imageBase + s.virtualAddress + i - kVolumeBase;
      ASSERT_LT(at, volume_->size());
      // Stops at the first difference, so an image shifted by a few bytes gives one message
      // instead of one per byte.
      ASSERT_EQ((*volume_)[at], expected[s.virtualAddress + i]) << fmt::format(
          "section {} RVA {:#x} at flash {:#x}", s.name, s.virtualAddress + i, kVolumeBase + at);
    }
  }
}

TEST_F(PackagingTest, PerModuleFilesAndDescriptionsMatchTheVolume) {
  const fs::path package(kPackageDir);
  std::string dec;
  {
    std::ifstream in(package / "PlatformModules.dec");
    dec.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const ExpectedModule& m : kExpected) {
    SCOPED_TRACE(m.name);
    const DumpItem* file = ModuleFile(m.name);
    ASSERT_NE(file, nullptr);
    const fs::path dir = package / m.name;

    // Header and body joined are the complete FFS file, which the standalone .ffs must repeat
    // exactly.
    std::vector<uint8_t> inVolume = file->header;
    inVolume.insert(inVolume.end(), file->body.begin(), file->body.end());
    EXPECT_EQ(ReadBytes(dir / (std::string(m.name) + ".ffs")), inVolume);

    std::ifstream in(dir / (std::string(m.name) + ".inf"));
    const std::string inf(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(std::regex_search(
        inf, std::regex("FILE_GUID\\s*=\\s*" + SourceDefine(m.name, "FILE_GUID") + "\n")));
    // The newline at the end of the pattern stops a longer value that merely starts with the
    // source's from matching.
    EXPECT_TRUE(std::regex_search(
        inf, std::regex("MODULE_TYPE\\s*=\\s*" + SourceDefine(m.name, "MODULE_TYPE") + "\n")));
    // Every binary listed is there; the dependency binary is the section's body.
    const std::regex binary("\n  (PE32|TE|PEI_DEPEX|DXE_DEPEX|BIN)\\|(\\S+)");
    std::set<std::string> kinds;
    for (auto it = std::sregex_iterator(inf.begin(), inf.end(), binary);
         it != std::sregex_iterator(); ++it) {
      kinds.insert((*it)[1]);
      EXPECT_TRUE(fs::exists(dir / (*it)[2].str())) << (*it)[2];
    }
    const std::set<std::string> expectedKinds =
        m.pei ? std::set<std::string>{"TE", "PEI_DEPEX", "BIN"}
              : std::set<std::string>{"PE32", "DXE_DEPEX", "BIN"};
    // Also fails when the pattern matched nothing, in which case the loop would have checked no
    // files at all.
    EXPECT_EQ(kinds, expectedKinds);
    EXPECT_EQ(ReadBytes(dir / (std::string(m.name) + ".depex")),
              extraction_->ChildrenOf(*file)[0]->body);

    for (const NamedGuid& g : m.depex) {
      // The doubled braces print as single ones. The search is for plain text, so spacing,
      // upper-case digits and zero padding must agree with how the .dec is written.
      const std::string declaration =
          fmt::format("{} = {{ 0x{:08X}, 0x{:04X}, 0x{:04X}, {{ 0x{:02X}, 0x{:02X}, 0x{:02X}, "
                      "0x{:02X}, 0x{:02X}, 0x{:02X}, 0x{:02X}, 0x{:02X} }} }}",
                      g.name, g.value.Data1, g.value.Data2, g.value.Data3, g.value.Data4[0],
                      g.value.Data4[1], g.value.Data4[2], g.value.Data4[3], g.value.Data4[4],
                      g.value.Data4[5], g.value.Data4[6], g.value.Data4[7]);
      EXPECT_NE(dec.find(declaration), std::string::npos) << declaration;
    }
  }
}

// ---- The checks above can fail: damaged copies of the volume, each reported by UEFIExtract.

struct Fault {
  const char* what;
  // Changes the volume copy in place; fileOffset is where the PEI module's FFS header starts in
  // it.
  std::function<void(std::vector<uint8_t>&, uint64_t fileOffset)> damage; // on the PEI file
  // A part of the message UEFIExtract should report, not its full text.
  const char* message;
};

// Adds `delta` to the byte at `at` and keeps the file's data checksum right, so that only the
// intended fault shows.
void ChangeDataByte(std::vector<uint8_t>& v, uint64_t file, uint64_t at, uint8_t value) {
  // value is the new content of the byte and delta the change it makes, modulo 256: 0x08 replaced
  // by 0xFF gives 0xF7.
  const uint8_t delta = static_cast<uint8_t>(value - v[at]);
  v[at] = value;
  // Byte 17 of the FFS header is the data checksum, which makes the sum come to zero. Taking delta
  // off it cancels the change: 0x10 becomes 0x19 for a delta of 0xF7.
  v[file + 17] = static_cast<uint8_t>(v[file + 17] - delta);
}

// Offsets follow the FFS layout: a 24-byte file header with its header checksum at 16, data
// checksum at 17 and attributes at 19, then a 4-byte section header. The unknown opcode lands on
// END only while the PEI module waits for a single GUID, since one PUSH opcode and 16 GUID bytes
// put END at 17.
const Fault kFaults[] = {
    {"file header checksum off by one", [](auto& v, uint64_t f) { v[f + 16] ^= 0x01; },
     "invalid header checksum"},
    {"file data changed under its checksum", [](auto& v, uint64_t f) { v[f + 24 + 40] ^= 0x01; },
     "invalid data checksum"},
    {"volume header checksum off by one", [](auto& v, uint64_t) { v[50] ^= 0x01; },
     "volume header checksum is invalid"},
    {"file data alignment of 512 bytes asked for and not given",
     [](auto& v, uint64_t f) {
       const uint8_t old = v[f + 19];
       // Bits 3 to 5 hold the data alignment code, and 3 stands for 512 bytes. Attributes of 0x40
       // become 0x58.
       v[f + 19] = static_cast<uint8_t>((old & ~0x38) | (3 << 3));
       // The attributes are covered by the header checksum, so it drops by the amount they rose;
       // otherwise the header would be reported as corrupt as well.
       v[f + 16] = static_cast<uint8_t>(v[f + 16] - (v[f + 19] - old));
     },
     "unaligned file"},
    {"dependency expression with an unknown opcode in place of END",
     [](auto& v, uint64_t f) { ChangeDataByte(v, f, f + 24 + 4 + 17, 0xFF); }, "unknown opcode"},
    {"file moved 4 bytes off its 8-byte alignment",
     [](auto& v, uint64_t f) {
       v.insert(v.begin() + static_cast<ptrdiff_t>(f), 4, 0xFF);
       // Cuts the 4 surplus bytes from the end, so the volume keeps the length its header states
       // and only the file's position is wrong.
       v.resize(v.size() - 4);
     },
     "non-UEFI data found"},
};

TEST_F(PackagingTest, DamagedCopiesAreReported) {
  const DumpItem* pei = ModuleFile(kExpected[0].name);
  ASSERT_NE(pei, nullptr);
  const uint64_t file = Number(pei->Get("Offset")).value();
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    // A fresh copy for each fault keeps them from adding up and leaves the shared volume intact
    // for the other tests.
    std::vector<uint8_t> damaged = *volume_;
    fault.damage(damaged, file);
    const Extraction e = RunUefiExtractOn(damaged, "report");
    bool found = false;
    for (const std::string& m : e.messages) {
      // One matching message is enough: others may accompany it, such as the missing volume top
      // file that the undamaged volume draws too.
      found = found || m.find(fault.message) != std::string::npos;
    }
    EXPECT_TRUE(found) << "expected \"" << fault.message
                       << "\" among: " << testing::PrintToString(e.messages);
  }
}

} // namespace
} // namespace packaging
