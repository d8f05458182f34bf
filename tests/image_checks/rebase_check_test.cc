// The rebase check itself, on a small x64 image built here: .data holds one absolute address
// (at RVA 0x1010) and one plain constant (at RVA 0x1020); the test varies the relocation table
// and the check copy's base, and the check must name each fault.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pecoff/pe_image.h"
#include "rebase_check.h"

namespace image_checks {
namespace {

constexpr uint32_t kDataRva = 0x1000;
constexpr uint32_t kRelocRva = 0x2000;
constexpr uint32_t kAddressRva = kDataRva + 0x10;
constexpr uint32_t kConstantRva = kDataRva + 0x20;

// Packs the type above a 12-bit page offset: type 10 at RVA 0x1010 becomes 0xA010. The RVA must
// lie less than 0x1000 above kDataRva, or the offset would spill into the type bits.
uint16_t Entry(uint16_t type, uint32_t rva) {
  return static_cast<uint16_t>(type << 12 | (rva - kDataRva));
}

// Stores the value low byte first, as the parser reads it. There is no range check, so the buffer
// must already be large enough.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Writes one 40-byte section header. The name must be at most 8 characters; a shorter one is ended
// by the zeros already in the buffer.
void PutSection(std::vector<uint8_t>& b, size_t at, const char* name, uint32_t rva,
                uint32_t virtualSize, uint32_t fileOffset, uint32_t characteristics) {
  std::memcpy(&b[at], name, std::strlen(name));
  Put(b, at + 8, virtualSize, 4);
  Put(b, at + 12, rva, 4);
  Put(b, at + 16, 0x200, 4); // SizeOfRawData
  Put(b, at + 20, fileOffset, 4);
  Put(b, at + 36, characteristics, 4);
}

// A PE32+ image linked at `base` with one base-relocation block for .data.
pecoff::Image BuildImage(uint64_t base, const std::vector<uint16_t>& relocations) {
  // Headers fill the first 0x200 bytes, .data the next 0x200 and .reloc the last 0x200, matching
  // the file offsets passed to PutSection.
  std::vector<uint8_t> b(0x600, 0);
  Put(b, 0, 0x5A4D, 2);    // "MZ"
  Put(b, 0x3C, 0x40, 4);   // e_lfanew
  Put(b, 0x40, 0x4550, 4); // "PE\0\0"
  Put(b, 0x44, pecoff::kMachineAmd64, 2);
  Put(b, 0x46, 2, 2);   // NumberOfSections
  // 112 fixed bytes plus 16 directories of 8 bytes each.
  Put(b, 0x54, 240, 2); // SizeOfOptionalHeader
  Put(b, 0x56, pecoff::kFileExecutableImage, 2);
  // 0x40 for the signature's offset, plus 4 signature bytes and the 20-byte file header.
  const size_t oh = 0x58;
  Put(b, oh, pecoff::kMagicPe32Plus, 2);
  Put(b, oh + 24, base, 8);
  Put(b, oh + 32, 0x1000, 4); // SectionAlignment
  Put(b, oh + 36, 0x200, 4);  // FileAlignment
  Put(b, oh + 56, 0x3000, 4); // SizeOfImage
  Put(b, oh + 60, 0x200, 4);  // SizeOfHeaders
  Put(b, oh + 108, 16, 4);    // NumberOfRvaAndSizes
  // An 8-byte block header plus two bytes for each entry: two entries give 12, and an empty list
  // still makes a valid block of 8.
  const uint32_t blockSize = static_cast<uint32_t>(8 + 2 * relocations.size());
  Put(b, oh + 112 + 8 * pecoff::kDirectoryBaseRelocation, kRelocRva, 4);
  Put(b, oh + 112 + 8 * pecoff::kDirectoryBaseRelocation + 4, blockSize, 4);
  // The virtual size of 0x100 is smaller than the raw 0x200, so the section ends at 0x1100 and a
  // relocation at 0x10FC runs off it.
  PutSection(b, oh + 240, ".data", kDataRva, 0x100, 0x200, 0xC0000040);
  PutSection(b, oh + 280, ".reloc", kRelocRva, blockSize, 0x400, 0x42000040);

  // This value follows the base, while the constant after it is the same in every copy. That
  // difference is what the check has to detect.
  Put(b, 0x200 + (kAddressRva - kDataRva), base + kDataRva + 0x40, 8);
  Put(b, 0x200 + (kConstantRva - kDataRva), 0x1122334455667788, 8);
  Put(b, 0x400, kDataRva, 4);
  Put(b, 0x404, blockSize, 4);
  for (size_t i = 0; i < relocations.size(); ++i) {
    Put(b, 0x408 + 2 * i, relocations[i], 2);
  }
  pecoff::ParseResult parsed = pecoff::ParseImage(std::move(b));
  // A failed parse is recorded without stopping the test, and an empty image is returned in its
  // place.
  EXPECT_TRUE(parsed.image.has_value()) << parsed.error;
  return parsed.image.value_or(pecoff::Image{});
}

struct RebaseCase {
  const char* what;
  std::vector<uint16_t> relocations;
  // The image under test is linked at base 0, so a value of 0 here makes both bases equal.
  uint64_t checkBase;
  const char* expectedProblem; // a part of one reported line; nullptr when none is expected
};

// The expected ranges are whole 8-byte slots. Relocating the constant by 0x20000000 changes only
// its fourth byte, 0x55 to 0x75, yet the report covers 0x1020..0x1028.
const RebaseCase kRebaseCases[] = {
    {"address relocated, padded to a 4-byte block",
     {Entry(pecoff::kRelocDir64, kAddressRva), Entry(pecoff::kRelocAbsolute, kDataRva)},
     0x20000000,
     nullptr},
    {"address without relocation", {}, 0x20000000, ".data RVA 0x1010..0x1018"},
    {"32-bit relocation in an x64 image",
     {Entry(pecoff::kRelocHighLow, kAddressRva), Entry(pecoff::kRelocAbsolute, kDataRva)},
     0x20000000,
     "has type 3, expected 10"},
    {"relocation on a constant",
     {Entry(pecoff::kRelocDir64, kAddressRva), Entry(pecoff::kRelocDir64, kConstantRva)},
     0x20000000,
     ".data RVA 0x1020..0x1028"},
    {"relocation running off the end of its section",
     {Entry(pecoff::kRelocDir64, kAddressRva), Entry(pecoff::kRelocDir64, kDataRva + 0xFC)},
     0x20000000,
     "RVA 0x10fc does not lie inside a section"},
    {"check copy at the same base",
     {Entry(pecoff::kRelocDir64, kAddressRva), Entry(pecoff::kRelocAbsolute, kDataRva)},
     0,
     "the comparison would prove nothing"},
};

TEST(RebaseCheck, NamesEachFault) {
  for (const RebaseCase& c : kRebaseCases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> problems =
        CheckRebase(BuildImage(0, c.relocations), BuildImage(c.checkBase, c.relocations));
    if (c.expectedProblem == nullptr) {
      EXPECT_TRUE(problems.empty()) << problems.front();
      continue;
    }
    // One matching line is enough, because a single fault can give several. The 32-bit relocation
    // is reported for its type and also leaves its address unmoved.
    const bool named = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
      return p.find(c.expectedProblem) != std::string::npos;
    });
    EXPECT_TRUE(named) << "expected a problem naming \"" << c.expectedProblem << "\", got "
                       << problems.size() << (problems.empty() ? "" : ": " + problems.front());
  }
}

} // namespace
} // namespace image_checks
