/*
 * Turns the raw bytes of a PE file into a PeImage and decodes its base-relocation table.
 * ParsePeImage checks each range before reading it and stops at the first fault, so an image it
 * returns has sections that fit both the file and SizeOfImage. LoadedView relies on those checks
 * and copies without repeating them. ReadBaseRelocations then works on such a view rather than on
 * the file, because the directory gives its position as an RVA.
 */
#include "pe_image.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace image_checks {
namespace {

// Little-endian reads that refuse to run past the end of the buffer.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Compares by subtraction after the first test has shown that offset is within the buffer, so a
  // huge offset or length cannot wrap around. A zero length at the very end passes.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  // Does no range check of its own: callers cover the range with Has first. Width is at most 8,
  // and the bytes 4D 5A read with width 2 give 0x5A4D.
  uint64_t Read(uint64_t offset, unsigned width) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      value |= uint64_t{bytes_[offset + i]} << (8 * i);
    }
    return value;
  }
  uint16_t U16(uint64_t offset) const { return static_cast<uint16_t>(Read(offset, 2)); }
  uint32_t U32(uint64_t offset) const { return static_cast<uint32_t>(Read(offset, 4)); }
  uint64_t U64(uint64_t offset) const { return Read(offset, 8); }

private:
  std::span<const uint8_t> bytes_;
};

constexpr uint16_t kDosSignature = 0x5A4D; // "MZ"
constexpr uint32_t kPeSignature = 0x4550;  // "PE\0\0"
constexpr uint64_t kDosNewHeaderOffset = 0x3C;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;

} // namespace

// An index past the end yields a zero size, which ReadBaseRelocations takes to mean that there is
// no table.
DataDirectory PeImage::Directory(size_t index) const {
  return index < directories.size() ? directories[index] : DataDirectory{};
}

const Section* PeImage::SectionAt(uint32_t rva) const {
  for (const Section& s : sections) {
    // The first comparison keeps the subtraction from wrapping, and no end address has to be
    // computed. A section at 0x1000 with loaded size 0x100 holds 0x10FF but not 0x1100.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.LoadedSize()) {
      return &s;
    }
  }
  return nullptr;
}

// Needs an image that passed ParsePeImage: the section copies below are bounded only by the checks
// made there.
std::vector<uint8_t> PeImage::LoadedView() const {
  std::vector<uint8_t> view(sizeOfImage, 0);
  // SizeOfHeaders is not checked against the file or SizeOfImage during parsing, so the copy is
  // cut to the smallest of the three.
  std::copy_n(file.begin(), std::min<size_t>({sizeOfHeaders, file.size(), view.size()}),
              view.begin());
  for (const Section& s : sections) {
    // Raw data is usually padded to the file alignment, so it can be longer than the section:
    // 0x200 raw bytes with a virtual size of 0x100 copy only 0x100. When it is shorter, the rest
    // stays zero.
    const size_t length = std::min(s.sizeOfRawData, s.LoadedSize());
    std::copy_n(file.begin() + s.pointerToRawData, length, view.begin() + s.virtualAddress);
  }
  return view;
}

ParseResult ParsePeImage(std::vector<uint8_t> file) {
  const Reader r(file);
  auto fail = [](std::string why) { return ParseResult{std::nullopt, std::move(why)}; };

  // The length test must come first, since it covers both the signature and the four-byte field at
  // 0x3C.
  if (!r.Has(0, kDosNewHeaderOffset + 4) || r.U16(0) != kDosSignature) {
    return fail("no DOS header (\"MZ\" signature missing)");
  }
  const uint64_t pe = r.U32(kDosNewHeaderOffset);
  if (!r.Has(pe, 4 + kFileHeaderSize) || r.U32(pe) != kPeSignature) {
    return fail(fmt::format("no \"PE\\0\\0\" signature at file offset {:#x}", pe));
  }

  PeImage image;
  const uint64_t fh = pe + 4;
  image.machine = r.U16(fh);
  const uint16_t sectionCount = r.U16(fh + 2);
  const uint16_t optionalSize = r.U16(fh + 16);
  image.fileCharacteristics = r.U16(fh + 18);

  const uint64_t oh = fh + kFileHeaderSize;
  // Once this holds, the minimum sizes below (96 or 112) are enough to make every fixed field read
  // from the optional header lie within the file.
  if (!r.Has(oh, optionalSize) || optionalSize < 2) {
    return fail("optional header runs past the end of the file");
  }
  image.magic = r.U16(oh);
  uint64_t directoriesAt = 0;
  uint64_t directoryCountAt = 0;
  if (image.magic == kMagicPe32) {
    if (optionalSize < 96) {
      return fail("PE32 optional header too short");
    }
    image.imageBase = r.U32(oh + 28);
    directoryCountAt = oh + 92;
    directoriesAt = oh + 96;
  } else if (image.magic == kMagicPe32Plus) {
    if (optionalSize < 112) {
      return fail("PE32+ optional header too short");
    }
    image.imageBase = r.U64(oh + 24);
    directoryCountAt = oh + 108;
    directoriesAt = oh + 112;
  } else {
    return fail(fmt::format("unknown optional header magic {:#x}", image.magic));
  }
  image.addressOfEntryPoint = r.U32(oh + 16);
  image.sectionAlignment = r.U32(oh + 32);
  image.fileAlignment = r.U32(oh + 36);
  image.sizeOfImage = r.U32(oh + 56);
  image.sizeOfHeaders = r.U32(oh + 60);
  image.subsystem = r.U16(oh + 68);

  const uint32_t directoryCount = r.U32(directoryCountAt);
  // The sum is done in 64 bits, so a directory count near 2^32 cannot wrap and pass. With 16
  // directories, PE32+ needs 112 + 128 = 240 bytes.
  if (directoriesAt + uint64_t{directoryCount} * 8 > oh + optionalSize) {
    return fail(fmt::format("{} data directories do not fit the optional header", directoryCount));
  }
  for (uint32_t i = 0; i < directoryCount; ++i) {
    image.directories.push_back({r.U32(directoriesAt + 8 * i), r.U32(directoriesAt + 8 * i + 4)});
  }

  // The section table starts after the size the file header states, not after the last directory
  // read.
  const uint64_t sh = oh + optionalSize;
  if (!r.Has(sh, sectionCount * kSectionHeaderSize)) {
    return fail("section table runs past the end of the file");
  }
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = sh + i * kSectionHeaderSize;
    Section s;
    const char* name = reinterpret_cast<const char*>(file.data() + at);
    // The name field is 8 bytes and has no terminator when all 8 are used, so the length is
    // bounded.
    s.name.assign(name, strnlen(name, 8));
    s.virtualSize = r.U32(at + 8);
    s.virtualAddress = r.U32(at + 12);
    s.sizeOfRawData = r.U32(at + 16);
    s.pointerToRawData = r.U32(at + 20);
    s.characteristics = r.U32(at + 36);
    // Added in 64 bits so that a high address cannot wrap. LoadedView depends on this to write
    // inside its buffer.
    if (uint64_t{s.virtualAddress} + s.LoadedSize() > image.sizeOfImage) {
      return fail(fmt::format("section {} ends past SizeOfImage {:#x}", s.name, image.sizeOfImage));
    }
    if (s.virtualAddress < image.sizeOfHeaders) {
      return fail(fmt::format("section {} overlaps the headers", s.name));
    }
    // Only the bytes that LoadedView copies must exist in the file. The offset must lie within the
    // file even when there is nothing to copy.
    if (!r.Has(s.pointerToRawData, std::min(s.sizeOfRawData, s.LoadedSize()))) {
      return fail(fmt::format("raw data of section {} runs past the end of the file", s.name));
    }
    image.sections.push_back(std::move(s));
  }
  // Moved only after the last read, since `file` gives up its bytes here.
  image.file = std::move(file);
  return {std::move(image), {}};
}

// On a malformed table the entries decoded before the fault stay in the result, so callers should
// look at `error` first.
RelocationTable ReadBaseRelocations(const PeImage& image, std::span<const uint8_t> loadedView) {
  RelocationTable table;
  const DataDirectory dir = image.Directory(kDirectoryBaseRelocation);
  if (dir.size == 0) {
    return table;
  }
  const Reader r(loadedView);
  if (!r.Has(dir.rva, dir.size)) {
    table.error = fmt::format("base-relocation directory {:#x}+{:#x} lies outside the image",
                              dir.rva, dir.size);
    return table;
  }
  uint64_t at = dir.rva;
  const uint64_t end = uint64_t{dir.rva} + dir.size;
  while (at < end) {
    if (end - at < 8) {
      table.error = fmt::format("truncated base-relocation block header at RVA {:#x}", at);
      return table;
    }
    const uint32_t page = r.U32(at);
    const uint32_t blockSize = r.U32(at + 4);
    // A size below 8 would not cover the header, and zero would keep the loop on the same block
    // forever. An odd size would let the last two-byte entry cross the block's end.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > end - at) {
      table.error =
          fmt::format("base-relocation block at RVA {:#x} has bad size {:#x}", at, blockSize);
      return table;
    }
    for (uint64_t e = at + 8; e < at + blockSize; e += 2) {
      const uint16_t entry = r.U16(e);
      // The low 12 bits are an offset into the page: entry 0xA010 in page 0x1000 gives RVA 0x1010
      // and type 10.
      table.entries.push_back({page + (entry & 0x0FFFu), static_cast<uint16_t>(entry >> 12)});
    }
    at += blockSize;
  }
  return table;
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace image_checks
