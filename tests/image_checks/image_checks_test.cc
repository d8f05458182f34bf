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

constexpr KindRules kKindRules[] = {
    {"SMM_DRIVER", pecoff::kMachineAmd64, pecoff::kMagicPe32Plus, pecoff::kSubsystemRuntimeDriver,
     4096},
    {"DXE_DRIVER", pecoff::kMachineAmd64, pecoff::kMagicPe32Plus,
     pecoff::kSubsystemBootServiceDriver, 32},
    {"APPLICATION", pecoff::kMachineAmd64, pecoff::kMagicPe32Plus, pecoff::kSubsystemApplication,
     32},
    {"PEIM", pecoff::kMachineI386, pecoff::kMagicPe32, pecoff::kSubsystemBootServiceDriver, 32},
};

const KindRules* RulesFor(std::string_view kind) {
  const auto* it = std::find_if(std::begin(kKindRules), std::end(kKindRules),
                                [&](const KindRules& r) { return r.kind == kind; });
  return it != std::end(kKindRules) ? it : nullptr;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n  " + line;
  }
  return text;
}

class ImageCheck : public ::testing::TestWithParam<ImageUnderTest> {
protected:
  void SetUp() override {
    const ImageUnderTest& p = GetParam();
    where_ = fmt::format("{} ({}, {})", p.name, p.kind, p.path);
    rules_ = RulesFor(p.kind);
    ASSERT_NE(rules_, nullptr) << where_ << ": unknown image kind";
    ASSERT_NO_FATAL_FAILURE(Load(p.path, "image", &image_));
    ASSERT_NO_FATAL_FAILURE(Load(p.checkPath, "check copy", &check_));
  }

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
};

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
  const uint32_t entry = image_->addressOfEntryPoint;
  ASSERT_NE(entry, 0u) << where_ << ": no entry point";
  const pecoff::Section* section = image_->SectionAt(entry);
  ASSERT_NE(section, nullptr) << where_
                              << fmt::format(": entry point {:#x} is in no section", entry);
  EXPECT_TRUE(section->characteristics & pecoff::kSectionMemExecute)
      << where_
      << fmt::format(": entry point {:#x} is in non-executable section {}", entry, section->name);
}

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
  const std::vector<std::string> problems = CheckRebase(*image_, *check_);
  EXPECT_TRUE(problems.empty()) << where_ << " against its check copy " << GetParam().checkPath
                                << ":" << Joined(problems);
}

// The PEI module executes in place from flash: nothing in it may be written.
using PeimImageCheck = ImageCheck;

TEST_P(PeimImageCheck, HasNoWritableData) {
  for (const pecoff::Section& s : image_->sections) {
    EXPECT_FALSE(s.characteristics & pecoff::kSectionMemWrite)
        << where_ << ": section " << s.name << " is writable";
    EXPECT_FALSE(s.characteristics & pecoff::kSectionUninitializedData)
        << where_ << ": section " << s.name << " holds uninitialised data";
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
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PeimImageCheck);

TEST(ImageList, NamesAtLeastOneImage) {
  EXPECT_FALSE(kImagesUnderTest.empty())
      << "no firmware image was registered with platform_image() before tests/ was configured";
}

} // namespace
} // namespace image_checks
