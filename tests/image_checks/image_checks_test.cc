// Checks on every firmware image the build produced, one instance per image.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "image_list.h"
#include "pecoff/pe_image.h"
#include "rebase_check.h"

namespace image_checks {

// Names the image in the test log instead of dumping the parameter's bytes.
void PrintTo(const ImageUnderTest& image, std::ostream* out) {
  *out << image.name;
}

namespace {

// What each kind of image must be.
struct KindRules {
  std::string_view kind;
  uint16_t machine;
  uint16_t magic;
  uint16_t subsystem;
  uint32_t sectionAlignment;
};

// Only PEIM pairs the I386 machine with PE32; the other kinds are AMD64 with PE32+. SMM_DRIVER
// alone is held to page-sized section alignment, the rest to 32 bytes. A new kind of image needs a
// row here, or SetUp fails each of its tests.
constexpr KindRules kKindRules[] = {
    {"SMM_DRIVER", pecoff::kMachineAmd64, pecoff::kMagicPe32Plus, pecoff::kSubsystemRuntimeDriver,
     4096},
    {"DXE_DRIVER", pecoff::kMachineAmd64, pecoff::kMagicPe32Plus,
     pecoff::kSubsystemBootServiceDriver, 32},
    {"APPLICATION", pecoff::kMachineAmd64, pecoff::kMagicPe32Plus, pecoff::kSubsystemApplication,
     32},
    {"PEIM", pecoff::kMachineI386, pecoff::kMagicPe32, pecoff::kSubsystemBootServiceDriver, 32},
};

// Matches the kind exactly, case included. The result points into the static table, so it stays
// valid for the whole run; an unknown kind gives nullptr, which SetUp turns into a failure.
const KindRules* RulesFor(std::string_view kind) {
  const auto* it = std::find_if(std::begin(kKindRules), std::end(kKindRules),
                                [&](const KindRules& r) { return r.kind == kind; });
  return it != std::end(kKindRules) ? it : nullptr;
}

// Starts each line with a line break and two spaces, so the list can follow a colon in a failure
// message; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n  " + line;
  }
  return text;
}

// Loads the three files behind one image and the rules for its kind. GoogleTest builds a new
// fixture for each test, so the files are read and parsed again each time and no test can disturb
// another's copy.
class ImageCheck : public ::testing::TestWithParam<ImageUnderTest> {
protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests dereference
  // rules_ and the three optionals without checking them. where_ is set first because the failure
  // messages below, and those in Load, begin with it.
  void SetUp() override {
    const ImageUnderTest& p = GetParam();
    where_ = fmt::format("{} ({}, {})", p.name, p.kind, p.path);
    rules_ = RulesFor(p.kind);
    ASSERT_NE(rules_, nullptr) << where_ << ": unknown image kind";
    // A fatal assertion inside Load returns only from Load. The wrapper makes SetUp stop as well,
    // so a missing file is reported once, without further loads after it.
    ASSERT_NO_FATAL_FAILURE(Load(p.path, "image", &image_));
    ASSERT_NO_FATAL_FAILURE(Load(p.checkPath, "check copy", &check_));
    ASSERT_NO_FATAL_FAILURE(Load(p.companionPath, "debug companion", &companion_));
  }

  // Must return void, because the ASSERT macros leave the function with a bare return. *out is
  // written only once the file has been both read and parsed, so on failure it stays empty.
  void Load(const std::string& path, std::string_view what, std::optional<pecoff::Image>* out) {
    std::optional<std::vector<uint8_t>> bytes = pecoff::ReadFile(path);
    ASSERT_TRUE(bytes.has_value())
        << where_ << ": " << what << " " << path << " is missing (was the firmware built?)";
    pecoff::ParseResult parsed = pecoff::ParseImage(std::move(*bytes));
    ASSERT_TRUE(parsed.image.has_value())
        << where_ << ": " << what << " " << path << " is not a PE/COFF image: " << parsed.error;
    *out = std::move(parsed.image);
  }

  std::string where_;
  const KindRules* rules_ = nullptr;
  std::optional<pecoff::Image> image_;
  std::optional<pecoff::Image> check_;
  std::optional<pecoff::Image> companion_;
};

// The shipped image is its companion less the DWARF: the same headers, sections and loadable
// bytes at the same file offsets, so a debugger reads the companion's symbols at the shipped
// image's addresses.
TEST_P(ImageCheck, IsItsDebugCompanionWithoutDebugSections) {
  const pecoff::Image& shipped = *image_;
  const pecoff::Image& companion = *companion_;
  // Keeps the companion's section order, since the loop below pairs these with the shipped
  // sections by index.
  std::vector<pecoff::Section> loadable;
  std::vector<std::string> debugNames;
  for (const pecoff::Section& s : companion.sections) {
    if (s.IsDebug()) {
      debugNames.push_back(s.name);
    } else {
      loadable.push_back(s);
    }
  }
  // Without this a companion built with no DWARF would pass the rest of the test, as there would
  // be nothing to strip and the two files would simply match.
  for (const char* needed : {".debug_info", ".debug_line", ".debug_abbrev"}) {
    EXPECT_NE(std::find(debugNames.begin(), debugNames.end(), needed), debugNames.end())
        << where_ << ": the companion has no " << needed;
  }
  for (const pecoff::Section& s : shipped.sections) {
    EXPECT_FALSE(s.IsDebug()) << where_ << ": still carries " << s.name;
  }
  EXPECT_EQ(shipped.pointerToSymbolTable, 0u) << where_ << ": still carries COFF symbols";

  // Fatal, because the loop indexes both lists up to the companion's count and would run past the
  // end of a shorter shipped list.
  ASSERT_EQ(shipped.sections.size(), loadable.size()) << where_;
  for (size_t i = 0; i < loadable.size(); ++i) {
    const pecoff::Section& a = shipped.sections[i];
    const pecoff::Section& b = loadable[i];
    EXPECT_TRUE(a.name == b.name && a.virtualAddress == b.virtualAddress &&
                a.virtualSize == b.virtualSize && a.pointerToRawData == b.pointerToRawData &&
                a.sizeOfRawData == b.sizeOfRawData && a.characteristics == b.characteristics)
        << where_ << ": section " << a.name << " differs from the companion's " << b.name;
    // Both files hold the section's bytes at the same offset.
    EXPECT_TRUE(std::equal(shipped.file.begin() + a.pointerToRawData,
                           shipped.file.begin() + a.pointerToRawData + a.sizeOfRawData,
                           companion.file.begin() + b.pointerToRawData))
        << where_ << ": the bytes of " << a.name << " differ from the companion's";
  }
  EXPECT_EQ(shipped.machine, companion.machine) << where_;
  EXPECT_EQ(shipped.addressOfEntryPoint, companion.addressOfEntryPoint) << where_;
  EXPECT_EQ(shipped.imageBase, companion.imageBase) << where_;
  EXPECT_EQ(shipped.sizeOfHeaders, companion.sizeOfHeaders) << where_;
  EXPECT_EQ(shipped.sectionTableOffset, companion.sectionTableOffset) << where_;
  // An upper bound and not equality: the companion's debug sections can take up address space of
  // their own and so enlarge its loaded size.
  EXPECT_LE(shipped.sizeOfImage, companion.sizeOfImage) << where_;
  // Fatal for the same reason as the section count: the loop uses one index for both lists.
  ASSERT_EQ(shipped.directories.size(), companion.directories.size()) << where_;
  for (size_t i = 0; i < shipped.directories.size(); ++i) {
    EXPECT_TRUE(shipped.directories[i].rva == companion.directories[i].rva &&
                shipped.directories[i].size == companion.directories[i].size)
        << where_ << ": data directory " << i << " differs from the companion's";
  }
  // Loaded, the two are the same bytes beyond the headers (the headers differ only in what the
  // DWARF took up: section count, symbol table, sizes).
  const std::vector<uint8_t> a = shipped.LoadedView();
  // The comparison runs for the length of the shipped view, so whatever the companion loads beyond
  // that is ignored.
  const std::vector<uint8_t> b = companion.LoadedView();
  EXPECT_TRUE(
      std::equal(a.begin() + shipped.sizeOfHeaders, a.end(), b.begin() + companion.sizeOfHeaders))
      << where_ << ": loads differently from its companion";
}

// What each shipped image may take of the flash: the PE image, or for the PEI module the TE
// image it becomes in the volume (its PE headers up to the section table give way to a 40-byte
// TE header).
TEST_P(ImageCheck, FitsItsFlashGoal) {
  if (!GetParam().deliverable) {
    GTEST_SKIP() << "a test image has no flash goal";
  }
  // Goals are in bytes and looked up by exact image name. A deliverable without a row fails
  // instead of passing unmeasured, so adding one means adding its goal here.
  const struct {
    std::string_view name;
    size_t goal;
  } kGoals[] = {{"LanSleepSmm", 10240}, {"CardReaderSmm", 5120}, {"CardReaderDxe", 6400},
                {"BatteryIdDxe", 6400}, {"KbcSetupDxe", 6400},   {"DeviceFlagDxe", 6400},
                {"BoardPpiPei", 1088}};
  const auto* goal = std::find_if(std::begin(kGoals), std::end(kGoals),
                                  [&](const auto& g) { return g.name == GetParam().name; });
  ASSERT_NE(goal, std::end(kGoals)) << where_ << ": a deliverable with no flash goal";
  const size_t kTeHeaderSize = 40;
  // For a PEIM, everything before the section table is dropped and the TE header added. A
  // 1400-byte file whose section table starts at 400 counts as 1400 - 400 + 40 = 1040 bytes,
  // within a goal of 1088. Other kinds count their whole file.
  const size_t inFlash = rules_->kind == "PEIM"
                             ? image_->file.size() - image_->sectionTableOffset + kTeHeaderSize
                             : image_->file.size();
  EXPECT_LE(inFlash, goal->goal) << where_ << ": " << inFlash << " bytes in flash";
}

// The checks are non-fatal, so one run shows every header field that is wrong. The alignment must
// equal the rule's value; a larger one fails too.
TEST_P(ImageCheck, HeadersMatchItsKind) {
  EXPECT_EQ(image_->machine, rules_->machine) << where_ << ": machine";
  EXPECT_EQ(image_->magic, rules_->magic) << where_ << ": optional header magic";
  EXPECT_EQ(image_->subsystem, rules_->subsystem) << where_ << ": subsystem";
  EXPECT_EQ(image_->sectionAlignment, rules_->sectionAlignment) << where_ << ": SectionAlignment";
  EXPECT_TRUE(image_->fileCharacteristics & pecoff::kFileExecutableImage)
      << where_ << ": not marked as an executable image";
  EXPECT_FALSE(image_->fileCharacteristics & pecoff::kFileRelocsStripped)
      << where_ << ": marked relocations-stripped, so a loader cannot place it anywhere";
}

TEST_P(ImageCheck, EntryPointIsInExecutableSection) {
  // A relative virtual address, where zero means that the image declares no entry point.
  const uint32_t entry = image_->addressOfEntryPoint;
  ASSERT_NE(entry, 0u) << where_ << ": no entry point";
  const pecoff::Section* section = image_->SectionAt(entry);
  // Fatal, since the next check reads the section's flags through this pointer.
  ASSERT_NE(section, nullptr) << where_
                              << fmt::format(": entry point {:#x} is in no section", entry);
  EXPECT_TRUE(section->characteristics & pecoff::kSectionMemExecute)
      << where_
      << fmt::format(": entry point {:#x} is in non-executable section {}", entry, section->name);
}

// Firmware loaders do not resolve imports by DLL name, so each of these directories must have both
// a zero address and a zero size.
TEST_P(ImageCheck, HasNoImports) {
  struct {
    size_t index;
    const char* name;
  } const kImportDirectories[] = {
      {pecoff::kDirectoryImport, "import"},
      {pecoff::kDirectoryImportAddressTable, "import address table"},
      {pecoff::kDirectoryDelayImport, "delay-load import"},
  };
  for (const auto& d : kImportDirectories) {
    const pecoff::DataDirectory dir = image_->Directory(d.index);
    EXPECT_TRUE(dir.rva == 0 && dir.size == 0)
        << where_
        << fmt::format(": {} directory is {:#x}+{:#x}, expected empty", d.name, dir.rva, dir.size);
  }
}

TEST_P(ImageCheck, EveryAbsoluteAddressHasBaseRelocation) {
  // One string per problem; all of them go into a single failure message.
  const std::vector<std::string> problems = CheckRebase(*image_, *check_);
  EXPECT_TRUE(problems.empty()) << where_ << " against its check copy " << GetParam().checkPath
                                << ":" << Joined(problems);
}

// The PEI module executes in place from flash: nothing in it may be written.
using PeimImageCheck = ImageCheck;

// The alias shares ImageCheck's fixture but gives GoogleTest a second suite name, which is
// instantiated below with PEIM images only. Those images still run the ImageCheck tests as well.
TEST_P(PeimImageCheck, HasNoWritableData) {
  for (const pecoff::Section& s : image_->sections) {
    EXPECT_FALSE(s.characteristics & pecoff::kSectionMemWrite)
        << where_ << ": section " << s.name << " is writable";
    EXPECT_FALSE(s.characteristics & pecoff::kSectionUninitializedData)
        << where_ << ": section " << s.name << " holds uninitialised data";
    // Checked by name in addition to the flags, so a .data section marked read-only still fails.
    EXPECT_TRUE(s.name != ".data" && s.name != ".bss")
        << where_ << ": has a " << s.name << " section";
  }
}

std::vector<ImageUnderTest> ImagesOfKind(std::string_view kind) {
  std::vector<ImageUnderTest> images;
  std::copy_if(kImagesUnderTest.begin(), kImagesUnderTest.end(), std::back_inserter(images),
               [&](const ImageUnderTest& i) { return i.kind == kind; });
  return images;
}

// GoogleTest accepts only letters, digits and underscores in these names, so "Board-Ppi.Pei" would
// become "Board_Ppi_Pei". Two images whose names become equal this way would clash, as names
// within a suite must be unique.
std::string TestNameOf(const ::testing::TestParamInfo<ImageUnderTest>& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Images, ImageCheck, ::testing::ValuesIn(kImagesUnderTest), TestNameOf);
INSTANTIATE_TEST_SUITE_P(Images, PeimImageCheck, ::testing::ValuesIn(ImagesOfKind("PEIM")),
                         TestNameOf);
// An empty list is reported by ImageList below in plainer words.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ImageCheck);
// The PEIM list can be empty while other images are registered; GoogleTest would otherwise report
// the suite as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PeimImageCheck);

// A plain test, so it runs even when the parameterized suites have no instances; without it an
// empty image list would let the whole program pass having checked nothing.
TEST(ImageList, NamesAtLeastOneImage) {
  EXPECT_FALSE(kImagesUnderTest.empty())
      << "no firmware image was registered with platform_image() before tests/ was configured";
}

} // namespace
} // namespace image_checks
