// The PE/COFF reader on small images built here byte by byte: each header field read from its
// own place in both optional-header forms, the loaded view, the refusals of malformed files and
// the base-relocation walk with its refusals. The image checks and the packaging tests exercise
// it further on the real firmware images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pecoff/pe_image.h"

namespace pecoff {
namespace {

// Two sections: .text at RVA 0x1000 (file 0x400, 0x200 raw bytes of which 0x180 are loaded) and
// .reloc at RVA 0x2000 (file 0x600) holding the base-relocation table. Every field holds a value
// no other field holds, so a field read from the wrong place shows.
struct TestImage {
  // The headers end well before the first raw data at 0x400: the PE signature at 0x80 puts the
  // file header at 0x84 and the optional header at 0x98. A change to these offsets must keep the
  // headers, sections and expected values in step.
  static constexpr size_t kPe = 0x80;
  static constexpr size_t kFile = kPe + kPeSignatureSize;
  static constexpr size_t kOptional = kFile + kFileHeaderSize;
  static constexpr uint32_t kTextRva = 0x1000;
  static constexpr uint32_t kTextFile = 0x400;
  static constexpr uint32_t kRelocRva = 0x2000;
  static constexpr uint32_t kRelocFile = 0x600;

  bool plus;
  // 0x800 is where .reloc's raw data ends (0x600 + 0x200), so the file has no spare byte after it
  // and a section header pointing any further is past the end. Header fields the constructor
  // doesn't set stay zero.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x800, 0);

  // Room for exactly 16 data directories of 8 bytes after the fixed fields: 112 + 128 = 240 for
  // PE32+, 96 + 128 = 224 for PE32. That is why a count of 17 is enough to be refused.
  size_t OptionalSize() const { return plus ? 240 : 224; }
  // The section table starts where the optional header ends, at 0x188 for PE32+ and 0x178 for
  // PE32, so any offset into it depends on the form.
  size_t SectionTable() const { return kOptional + OptionalSize(); }
  size_t DirectoryCountAt() const {
    return kOptional + (plus ? kOhNumberOfRvaAndSizes64 : kOhNumberOfRvaAndSizes32);
  }
  size_t DirectoryAt(size_t index) const {
    return kOptional + (plus ? kOhDataDirectories64 : kOhDataDirectories32) +
           index * kDataDirectorySize;
  }
  size_t SectionAt(size_t index) const { return SectionTable() + index * kSectionHeaderSize; }

  // Writes `value` little-endian, low byte first: 0x1010 with width 4 becomes 10 10 00 00. Bits
  // above `width` bytes are dropped. The range must lie inside `bytes`, and width may be at most
  // 8, the size of `value`.
  void Put(size_t at, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  void PutSection(size_t index, const char* name, uint32_t virtualSize, uint32_t rva,
                  uint32_t rawSize, uint32_t fileOffset, uint32_t characteristics) {
    const size_t at = SectionAt(index);
    // Copies the name without a NUL, so all eight bytes of the field can be used; a longer name
    // would run into VirtualSize. A shorter one relies on the rest of the field being zero
    // already.
    std::memcpy(&bytes[at + kShName], name, std::strlen(name));
    Put(at + kShVirtualSize, virtualSize, 4);
    Put(at + kShVirtualAddress, rva, 4);
    Put(at + kShSizeOfRawData, rawSize, 4);
    Put(at + kShPointerToRawData, fileOffset, 4);
    Put(at + kShCharacteristics, characteristics, 4);
  }
  // Replaces the relocation table with `table` (16-bit words) and points the directory at it.
  void PutRelocations(const std::vector<uint16_t>& table) {
    // Each block is a 32-bit page RVA and a 32-bit block size, both given here as two words, low
    // word first, then 16-bit entries with the type in the top four bits and the page offset in
    // the low twelve.
    for (size_t i = 0; i < table.size(); ++i) {
      Put(kRelocFile + 2 * i, table[i], 2);
    }
    Put(DirectoryAt(kDirectoryBaseRelocation) + kDdVirtualAddress, kRelocRva, 4);
    // The directory covers exactly the words given, two bytes each. Words left in the file by a
    // longer earlier table fall outside it.
    Put(DirectoryAt(kDirectoryBaseRelocation) + kDdSize, 2 * table.size(), 4);
  }

  // Builds a file the reader accepts. The tests then damage or replace single fields through the
  // same offset helpers, so each refusal can be traced to one change.
  explicit TestImage(bool pe32Plus) : plus(pe32Plus) {
    Put(kDosSignatureOffset, kDosSignature, 2);
    Put(kDosNewHeaderOffset, kPe, 4);
    Put(kPe, kPeSignature, 4);
    Put(kFile + kFhMachine, plus ? kMachineAmd64 : kMachineI386, 2);
    Put(kFile + kFhNumberOfSections, 2, 2);
    Put(kFile + kFhSizeOfOptionalHeader, OptionalSize(), 2);
    Put(kFile + kFhCharacteristics, kFileExecutableImage, 2);
    Put(kOptional + kOhMagic, plus ? kMagicPe32Plus : kMagicPe32, 2);
    Put(kOptional + kOhAddressOfEntryPoint, kTextRva + 0x10, 4);
    Put(kOptional + kOhBaseOfCode, kTextRva, 4);
    if (plus) {
      // Needs more than 32 bits, so a reader that took only the low four bytes would return
      // 0x80000000.
      Put(kOptional + kOhImageBase64, 0x0000000180000000, 8);
    } else {
      Put(kOptional + 24, 0xDA7A0000, 4); // BaseOfData, where PE32+ has the low ImageBase half
      Put(kOptional + kOhImageBase32, 0x10000000, 4);
    }
    Put(kOptional + kOhSectionAlignment, 0x1000, 4);
    Put(kOptional + kOhFileAlignment, 0x200, 4);
    // The end of .reloc rounded up to the section alignment: 0x2000 + 0x40 becomes 0x3000.
    Put(kOptional + kOhSizeOfImage, 0x3000, 4);
    Put(kOptional + kOhSizeOfHeaders, 0x400, 4);
    Put(kOptional + kOhSubsystem, kSubsystemRuntimeDriver, 2);
    Put(DirectoryCountAt(), 16, 4);
    Put(DirectoryAt(kDirectoryDebug) + kDdVirtualAddress, kTextRva + 0x100, 4);
    Put(DirectoryAt(kDirectoryDebug) + kDdSize, 0x1C, 4);
    PutSection(0, ".textbss", 0x180, kTextRva, 0x200, kTextFile, kSectionCode | kSectionMemExecute);
    PutSection(1, ".reloc", 0x40, kRelocRva, 0x200, kRelocFile, 0x42000040);
    for (uint32_t i = 0; i < 0x200; ++i) {
      // Setting the top bit makes every raw byte of .text nonzero, so a byte that was not loaded,
      // and reads as 0, can't be mistaken for one that was.
      bytes[kTextFile + i] = static_cast<uint8_t>(0x80 | i);
    }
    PutRelocations({0x00, 0x00, 12, 0x00, 0x3010, 0x0000}); // page 0, one HIGHLOW, padding
  }

  // The check is non-fatal because gtest's ASSERT macros need a void function. On failure an empty
  // Image comes back, so callers assert sizes before they index into it.
  Image Parsed() const {
    ParseResult parsed = ParseImage(bytes);
    EXPECT_TRUE(parsed.image.has_value()) << parsed.error;
    return parsed.image.value_or(Image{});
  }
};

TEST(PeImageTest, ReadsEachHeaderFieldInBothForms) {
  for (const bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const TestImage built(plus);
    const Image image = built.Parsed();
    EXPECT_EQ(image.machine, plus ? kMachineAmd64 : kMachineI386);
    EXPECT_EQ(image.fileCharacteristics, kFileExecutableImage);
    EXPECT_EQ(image.magic, plus ? kMagicPe32Plus : kMagicPe32);
    EXPECT_EQ(image.addressOfEntryPoint, 0x1010u);
    EXPECT_EQ(image.baseOfCode, 0x1000u);
    EXPECT_EQ(image.imageBase, plus ? 0x0000000180000000u : 0x10000000u);
    EXPECT_EQ(image.sectionAlignment, 0x1000u);
    EXPECT_EQ(image.fileAlignment, 0x200u);
    EXPECT_EQ(image.sizeOfImage, 0x3000u);
    EXPECT_EQ(image.sizeOfHeaders, 0x400u);
    EXPECT_EQ(image.subsystem, kSubsystemRuntimeDriver);
    EXPECT_EQ(image.sectionTableOffset, built.SectionTable());
    ASSERT_EQ(image.directories.size(), 16u);
    EXPECT_EQ(image.Directory(kDirectoryDebug).rva, 0x1100u);
    EXPECT_EQ(image.Directory(kDirectoryDebug).size, 0x1Cu);
    EXPECT_EQ(image.Directory(kDirectoryBaseRelocation).rva, TestImage::kRelocRva);
    EXPECT_EQ(image.Directory(kDirectoryBaseRelocation).size, 12u);
    EXPECT_EQ(image.Directory(16).size, 0u) << "past the directory count reads as empty";

    // Fatal, because the lines below index both sections and would read past an empty vector.
    ASSERT_EQ(image.sections.size(), 2u);
    const Section& text = image.sections[0];
    EXPECT_EQ(text.name, ".textbss") << "a name of all eight bytes has no terminating NUL";
    EXPECT_EQ(text.virtualSize, 0x180u);
    EXPECT_EQ(text.virtualAddress, TestImage::kTextRva);
    EXPECT_EQ(text.sizeOfRawData, 0x200u);
    EXPECT_EQ(text.pointerToRawData, TestImage::kTextFile);
    EXPECT_EQ(text.characteristics, kSectionCode | kSectionMemExecute);
    EXPECT_EQ(image.sections[1].name, ".reloc");
    EXPECT_EQ(image.file, built.bytes);
  }
}

TEST(PeImageTest, LoadedViewPlacesSectionsAtTheirRvas) {
  TestImage built(true);
  // .reloc's raw data is shorter than its loaded size: the rest loads as zeros.
  built.PutSection(1, ".reloc", 0x400, TestImage::kRelocRva, 0x10, TestImage::kRelocFile,
                   0x42000040);
  built.bytes[TestImage::kRelocFile + 0x10] = 0xEE; // file padding past the raw data
  const Image image = built.Parsed();
  const std::vector<uint8_t> view = image.LoadedView();
  // The view spans the whole SizeOfImage, not just the loaded bytes. Fatal, since the checks below
  // index up to 0x2010.
  ASSERT_EQ(view.size(), 0x3000u);
  EXPECT_TRUE(std::equal(view.begin(), view.begin() + 0x400, built.bytes.begin()))
      << "the headers load at RVA 0";
  EXPECT_TRUE(std::equal(view.begin() + 0x1000, view.begin() + 0x1180,
                         built.bytes.begin() + TestImage::kTextFile));
  // The file byte behind this RVA is 0x580, which holds 0x80, so a zero here can only come from
  // stopping at VirtualSize 0x180.
  EXPECT_EQ(view[0x1180], 0) << "raw bytes past VirtualSize do not load";
  EXPECT_EQ(view[0x2004], 12) << "the relocation block size, from .reloc's raw data";
  EXPECT_EQ(view[0x2010], 0) << "past SizeOfRawData the loader zero-fills";

  // The lookups sit on both sides of each boundary: .textbss covers 0x1000 up to but not including
  // 0x1180, and .reloc, with its loaded size now 0x400, ends after 0x23FF. The last RVA would fall
  // in .textbss if it were cut to 32 bits.
  const struct {
    uint64_t rva;
    const char* section; // nullptr: no section
  } lookups[] = {
      {0x0FFF, nullptr},  {0x1000, ".textbss"}, {0x117F, ".textbss"},   {0x1180, nullptr},
      {0x2000, ".reloc"}, {0x23FF, ".reloc"},   {0x100001000, nullptr},
  };
  for (const auto& l : lookups) {
    const Section* s = image.SectionAt(l.rva);
    EXPECT_EQ(s != nullptr ? s->name : "no section",
              l.section != nullptr ? l.section : "no section")
        << "RVA " << l.rva;
  }
}

TEST(PeImageTest, RefusesMalformedFiles) {
  // Several cases miss by the least amount: .reloc at 0x2000 with size 0x1001 ends at 0x3001, one
  // past SizeOfImage, and .textbss at 0x3FF starts one byte inside the 0x400 of headers. In the
  // last case only 0x40 bytes would load, yet the raw data, 0x600 + 0x400 = 0xA00, still has to
  // fit the 0x800-byte file.
  const struct {
    const char* what;
    bool plus;
    // Takes the whole builder rather than its bytes, so a case can resize the file or ask for
    // offsets that depend on the form.
    std::function<void(TestImage&)> damage;
    const char* error; // a part of the reason given
  } cases[] = {
      {"no MZ", true, [](TestImage& t) { t.Put(kDosSignatureOffset, 0x4D5A, 2); }, "no DOS header"},
      {"shorter than the DOS header", true, [](TestImage& t) { t.bytes.resize(0x3E); },
       "no DOS header"},
      {"PE header pointer past the end", true,
       [](TestImage& t) { t.Put(kDosNewHeaderOffset, 0x7F0, 4); }, "no \"PE\\0\\0\" signature"},
      {"no PE signature", true, [](TestImage& t) { t.Put(TestImage::kPe, 0x4551, 4); },
       "no \"PE\\0\\0\" signature"},
      {"optional header past the end", true,
       [](TestImage& t) { t.Put(TestImage::kFile + kFhSizeOfOptionalHeader, 0xFFFF, 2); },
       "optional header runs past the end of the file"},
      {"unknown magic", true, [](TestImage& t) { t.Put(TestImage::kOptional, 0x0107, 2); },
       "unknown optional header magic 0x107"},
      {"PE32 optional header without its directory table", false,
       [](TestImage& t) { t.Put(TestImage::kFile + kFhSizeOfOptionalHeader, 94, 2); },
       "PE32 optional header too short"},
      {"PE32+ optional header without its directory table", true,
       [](TestImage& t) { t.Put(TestImage::kFile + kFhSizeOfOptionalHeader, 110, 2); },
       "PE32+ optional header too short"},
      {"more directories than the PE32 optional header holds", false,
       [](TestImage& t) { t.Put(t.DirectoryCountAt(), 17, 4); },
       "17 data directories do not fit the optional header"},
      {"more directories than the PE32+ optional header holds", true,
       [](TestImage& t) { t.Put(t.DirectoryCountAt(), 17, 4); },
       "17 data directories do not fit the optional header"},
      {"section table past the end", true,
       [](TestImage& t) { t.Put(TestImage::kFile + kFhNumberOfSections, 60, 2); },
       "section table runs past the end of the file"},
      {"section past SizeOfImage", true,
       [](TestImage& t) { t.Put(t.SectionAt(1) + kShVirtualSize, 0x1001, 4); },
       "section .reloc ends past SizeOfImage 0x3000"},
      {"section over the headers", true,
       [](TestImage& t) { t.Put(t.SectionAt(0) + kShVirtualAddress, 0x3FF, 4); },
       "section .textbss overlaps the headers"},
      {"loaded raw data past the end of the file", true,
       [](TestImage& t) { t.Put(t.SectionAt(1) + kShPointerToRawData, 0x7F8, 4); },
       "raw data of section .reloc runs past the end of the file"},
      {"raw data past the end of the file beyond what loads", true,
       [](TestImage& t) { t.Put(t.SectionAt(1) + kShSizeOfRawData, 0x400, 4); },
       "raw data of section .reloc runs past the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestImage built(c.plus);
    // Proves the starting image good, so the refusal below comes from the damage alone.
    ASSERT_TRUE(ParseImage(built.bytes).image.has_value()) << "undamaged it parses";
    c.damage(built);
    const ParseResult parsed = ParseImage(built.bytes);
    EXPECT_FALSE(parsed.image.has_value());
    // Matching the reason shows that the intended check refused the file, not another one that
    // happened to fail first.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
}

TEST(PeImageTest, BaseRelocationsReadInTableOrder) {
  TestImage built(true);
  built.PutRelocations({
      0x1000, 0x0000, 12, 0, // page 0x1000, two entries
      0xA010, 0x0000,        // DIR64 at 0x1010, ABSOLUTE padding
      0xFFF0, 0xFFFF, 10, 0, // the last page below 4 GiB, one entry
      0xA020,                // DIR64 past 4 GiB: no wrap to a low RVA
  });
  const Image image = built.Parsed();
  const RelocationTable table = ReadBaseRelocations(image, image.LoadedView());
  ASSERT_TRUE(table.error.empty()) << table.error;
  // ABSOLUTE entries are reported like the others, not dropped as padding: two from the first
  // block and one from the second.
  ASSERT_EQ(table.entries.size(), 3u);
  EXPECT_EQ(table.entries[0].rva, 0x1010u);
  EXPECT_EQ(table.entries[0].type, kRelocDir64);
  EXPECT_EQ(table.entries[1].rva, 0x1000u);
  EXPECT_EQ(table.entries[1].type, kRelocAbsolute);
  // 0xFFFFFFF0 + 0x020 = 0x100000010; 32-bit arithmetic would give 0x10, inside the headers.
  EXPECT_EQ(table.entries[2].rva, 0x100000010u);
  EXPECT_EQ(table.entries[2].type, kRelocDir64);

  // An optional header with fewer directories has no base-relocation directory at all.
  built.Put(built.DirectoryCountAt(), kDirectoryBaseRelocation, 4);
  const Image without = built.Parsed();
  const RelocationTable none = ReadBaseRelocations(without, without.LoadedView());
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.error.empty()) << none.error;
}

TEST(PeImageTest, RefusesMalformedBaseRelocationTables) {
  // The odd size 11 comes with a 12-byte table, so the block fits the directory and only its
  // oddness is wrong. The block of 12 has a 10-byte table, so it overruns by one entry.
  const struct {
    const char* what;
    std::vector<uint16_t> table;
    uint32_t directorySize; // 0: the table's own size
    const char* error;
  } cases[] = {
      {"directory past SizeOfImage", {0x1000, 0, 10, 0, 0x3010}, 0x1001, "lies outside the image"},
      {"a block header cut short",
       {0x1000, 0, 10, 0, 0x3010, 0x1000, 0},
       0,
       "truncated base-relocation block header at RVA 0x200a"},
      {"a block shorter than its header",
       {0x1000, 0, 6, 0, 0x3010},
       0,
       "block at RVA 0x2000 has bad size 0x6"},
      {"a block of an odd size",
       {0x1000, 0, 11, 0, 0x3010, 0},
       0,
       "block at RVA 0x2000 has bad size 0xb"},
      {"a block larger than the directory",
       {0x1000, 0, 12, 0, 0x3010},
       0,
       "block at RVA 0x2000 has bad size 0xc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestImage built(true);
    built.PutRelocations(c.table);
    // Must follow PutRelocations, which sets the directory size from the table. 0x2000 + 0x1001
    // ends one byte past the 0x3000 image.
    if (c.directorySize != 0) {
      built.Put(built.DirectoryAt(kDirectoryBaseRelocation) + kDdSize, c.directorySize, 4);
    }
    // The file itself still has to parse here: a bad relocation table is reported by
    // ReadBaseRelocations, not by ParseImage.
    const Image image = built.Parsed();
    const RelocationTable table = ReadBaseRelocations(image, image.LoadedView());
    EXPECT_NE(table.error.find(c.error), std::string::npos) << table.error;
  }
}

} // namespace
} // namespace pecoff
