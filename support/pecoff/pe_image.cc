/*
 * Parses a PE file held in memory into an Image, checking ranges before the reads that depend on
 * them. ParseImage works front to back, since each header gives the position or size of the next,
 * and stops at the first fault with a message. The Image it returns owns the file bytes;
 * LoadedView copies them out to their RVAs, and ReadBaseRelocations then walks the relocation
 * blocks in that view. ReadFile can supply the bytes to begin with.
 */
#include "pecoff/pe_image.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pecoff {
namespace {

// Little-endian reads; a caller checks the range with Has first.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Subtracts rather than adding offset and length, so a huge offset cannot wrap around: with 100
  // bytes, offset 96 and length 8 fail because only 4 remain.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  uint64_t Read(uint64_t offset, unsigned width) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      // Widening to 64 bits before the shift is needed for bytes 4 to 7 of a U64. Bytes 4D 5A read
      // as 0x5A4D.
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

} // namespace

DataDirectory Image::Directory(size_t index) const {
  return index < directories.size() ? directories[index] : DataDirectory{};
}

const Section* Image::SectionAt(uint64_t rva) const {
  for (const Section& s : sections) {
    // The first comparison keeps the unsigned subtraction from wrapping. The end is exclusive, and
    // an RVA in the headers or in a gap between sections matches nothing.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.LoadedSize()) {
      return &s;
    }
  }
  return nullptr;
}

// Section copies are not range-checked here: they rely on the bounds ParseImage enforced, so an
// Image changed afterwards must still keep them.
std::vector<uint8_t> Image::LoadedView() const {
  std::vector<uint8_t> view(sizeOfImage, 0);
  std::copy_n(file.begin(), std::min<size_t>({sizeOfHeaders, file.size(), view.size()}),
              view.begin());
  for (const Section& s : sections) {
    // Raw data can be longer than the loaded section or shorter. Raw 0x200 with virtual 0x123
    // copies 0x123 bytes; raw 0x200 with virtual 0x1800 copies 0x200 and leaves the rest zero.
    const size_t length = std::min(s.sizeOfRawData, s.LoadedSize());
    std::copy_n(file.begin() + s.pointerToRawData, length, view.begin() + s.virtualAddress);
  }
  return view;
}

ParseResult ParseImage(std::vector<uint8_t> file) {
  const Reader r(file);
  auto fail = [](std::string why) { return ParseResult{std::nullopt, std::move(why)}; };

  if (!r.Has(0, kDosHeaderSize) || r.U16(kDosSignatureOffset) != kDosSignature) {
    return fail("no DOS header (\"MZ\" signature missing)");
  }
  // Held in 64 bits so that adding header sizes to a pointer near 4 GiB cannot wrap.
  const uint64_t pe = r.U32(kDosNewHeaderOffset);
  if (!r.Has(pe, kPeSignatureSize + kFileHeaderSize) || r.U32(pe) != kPeSignature) {
    return fail(fmt::format("no \"PE\\0\\0\" signature at file offset {:#x}", pe));
  }

  Image image;
  const uint64_t fh = pe + kPeSignatureSize;
  image.machine = r.U16(fh + kFhMachine);
  const uint16_t sectionCount = r.U16(fh + kFhNumberOfSections);
  const uint16_t optionalSize = r.U16(fh + kFhSizeOfOptionalHeader);
  image.fileCharacteristics = r.U16(fh + kFhCharacteristics);
  image.pointerToSymbolTable = r.U32(fh + kFhPointerToSymbolTable);
  image.numberOfSymbols = r.U32(fh + kFhNumberOfSymbols);
  // The string table follows the symbols directly: symbols at 0x400 and 10 of them at 18 bytes
  // each put it at 0x4B4.
  const uint64_t stringTable =
      uint64_t{image.pointerToSymbolTable} + uint64_t{image.numberOfSymbols} * kCoffSymbolSize;

  const uint64_t oh = fh + kFileHeaderSize;
  // Two bytes are enough to read the magic; the minimum size for each form is checked once the
  // form is known.
  if (!r.Has(oh, optionalSize) || optionalSize < kOhMagic + 2) {
    return fail("optional header runs past the end of the file");
  }
  image.magic = r.U16(oh + kOhMagic);
  uint64_t directoriesAt = 0;
  uint64_t directoryCountAt = 0;
  if (image.magic == kMagicPe32) {
    // A header that reaches the directories also holds the fixed fields before them, so the reads
    // below need no checks of their own.
    if (optionalSize < kOhDataDirectories32) {
      return fail("PE32 optional header too short");
    }
    image.imageBase = r.U32(oh + kOhImageBase32);
    directoryCountAt = oh + kOhNumberOfRvaAndSizes32;
    directoriesAt = oh + kOhDataDirectories32;
  } else if (image.magic == kMagicPe32Plus) {
    if (optionalSize < kOhDataDirectories64) {
      return fail("PE32+ optional header too short");
    }
    image.imageBase = r.U64(oh + kOhImageBase64);
    directoryCountAt = oh + kOhNumberOfRvaAndSizes64;
    directoriesAt = oh + kOhDataDirectories64;
  } else {
    return fail(fmt::format("unknown optional header magic {:#x}", image.magic));
  }
  image.addressOfEntryPoint = r.U32(oh + kOhAddressOfEntryPoint);
  image.baseOfCode = r.U32(oh + kOhBaseOfCode);
  image.sectionAlignment = r.U32(oh + kOhSectionAlignment);
  image.fileAlignment = r.U32(oh + kOhFileAlignment);
  image.sizeOfImage = r.U32(oh + kOhSizeOfImage);
  image.sizeOfHeaders = r.U32(oh + kOhSizeOfHeaders);
  image.subsystem = r.U16(oh + kOhSubsystem);

  const uint32_t directoryCount = r.U32(directoryCountAt);
  // The limit is the optional header's declared size, already known to lie in the file. A PE32+
  // header of 240 bytes has room for (240 - 112) / 8 = 16 directories; a count of 17 is refused.
  if (directoriesAt + uint64_t{directoryCount} * kDataDirectorySize > oh + optionalSize) {
    return fail(fmt::format("{} data directories do not fit the optional header", directoryCount));
  }
  for (uint32_t i = 0; i < directoryCount; ++i) {
    const uint64_t at = directoriesAt + uint64_t{i} * kDataDirectorySize;
    image.directories.push_back({r.U32(at + kDdVirtualAddress), r.U32(at + kDdSize)});
  }

  // The section table starts where the declared optional header size ends, even if the directories
  // stop short of it.
  const uint64_t sh = oh + optionalSize;
  image.sectionTableOffset = static_cast<uint32_t>(sh);
  if (!r.Has(sh, uint64_t{sectionCount} * kSectionHeaderSize)) {
    return fail("section table runs past the end of the file");
  }
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = sh + uint64_t{i} * kSectionHeaderSize;
    Section s;
    for (size_t c = 0; c < kShNameLength && file[at + kShName + c] != 0; ++c) {
      s.name.push_back(static_cast<char>(file[at + kShName + c]));
    }
    // A lone "/" stays an ordinary name. Otherwise at most 7 decimal digits follow, so the offset
    // cannot overflow: "/29" means offset 29.
    if (s.name.size() > 1 && s.name[0] == kShLongNamePrefix) {
      uint64_t offset = 0;
      for (size_t c = 1; c < s.name.size(); ++c) {
        if (s.name[c] < '0' || s.name[c] > '9') {
          return fail(
              fmt::format("section name {} is neither a name nor a string table offset", s.name));
        }
        offset = offset * 10 + static_cast<uint64_t>(s.name[c] - '0');
      }
      const uint64_t from = stringTable + offset;
      if (image.pointerToSymbolTable == 0 || !r.Has(from, 1)) {
        return fail(fmt::format("section name {} points past the string table", s.name));
      }
      std::string longName;
      // The file size also bounds the loop, so a name without a terminating NUL ends at the end of
      // the file.
      for (uint64_t c = from; c < file.size() && file[c] != 0; ++c) {
        longName.push_back(static_cast<char>(file[c]));
      }
      s.name = std::move(longName);
    }
    s.virtualSize = r.U32(at + kShVirtualSize);
    s.virtualAddress = r.U32(at + kShVirtualAddress);
    s.sizeOfRawData = r.U32(at + kShSizeOfRawData);
    s.pointerToRawData = r.U32(at + kShPointerToRawData);
    s.characteristics = r.U32(at + kShCharacteristics);
    // The sum is taken in 64 bits; in 32 bits, 0xFFFFF000 + 0x2000 would wrap to 0x1000 and could
    // pass.
    if (uint64_t{s.virtualAddress} + s.LoadedSize() > image.sizeOfImage) {
      return fail(fmt::format("section {} ends past SizeOfImage {:#x}", s.name, image.sizeOfImage));
    }
    if (s.virtualAddress < image.sizeOfHeaders) {
      return fail(fmt::format("section {} overlaps the headers", s.name));
    }
    if (!r.Has(s.pointerToRawData, s.sizeOfRawData)) {
      return fail(fmt::format("raw data of section {} runs past the end of the file", s.name));
    }
    image.sections.push_back(std::move(s));
  }
  // Moved only now because the reader's span and the name loops above use `file` until the last
  // section is done.
  image.file = std::move(file);
  return {std::move(image), {}};
}

// A missing or zero-size directory gives an empty table without an error. On a malformed block the
// entries read so far stay in the table, so check `error` before relying on them.
RelocationTable ReadBaseRelocations(const Image& image, std::span<const uint8_t> loadedView) {
  RelocationTable table;
  const DataDirectory dir = image.Directory(kDirectoryBaseRelocation);
  if (dir.size == 0) {
    return table;
  }
  const Reader r(loadedView);
  // The view is indexed by RVA, so the directory's RVA serves directly as an offset into it.
  if (!r.Has(dir.rva, dir.size)) {
    table.error = fmt::format("base-relocation directory {:#x}+{:#x} lies outside the image",
                              dir.rva, dir.size);
    return table;
  }
  uint64_t at = dir.rva;
  const uint64_t end = uint64_t{dir.rva} + dir.size;
  while (at < end) {
    if (end - at < kRelocBlockHeaderSize) {
      table.error = fmt::format("truncated base-relocation block header at RVA {:#x}", at);
      return table;
    }
    const uint32_t page = r.U32(at + kRbPageRva);
    const uint32_t blockSize = r.U32(at + kRbBlockSize);
    // The minimum size guarantees progress, as a block size of 0 would loop forever; the other two
    // tests keep entries whole and inside the directory.
    if (blockSize < kRelocBlockHeaderSize || blockSize % kRelocEntrySize != 0 ||
        blockSize > end - at) {
      table.error =
          fmt::format("base-relocation block at RVA {:#x} has bad size {:#x}", at, blockSize);
      return table;
    }
    // A 12-byte block holds (12 - 8) / 2 = 2 entries. On page 0x1000, entry 0xA010 gives type 10
    // at RVA 0x1010.
    for (uint64_t e = at + kRelocBlockHeaderSize; e < at + blockSize; e += kRelocEntrySize) {
      const uint16_t entry = r.U16(e);
      table.entries.push_back({uint64_t{page} + (entry & kRelocOffsetMask),
                               static_cast<uint16_t>(entry >> kRelocTypeShift)});
    }
    at += blockSize;
  }
  return table;
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  // Only a regular file has a length to read: a directory reports a nonsense one, and a FIFO
  // would be waited on forever.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  // Opening at the end makes tellg report the file's length; seekg then goes back to the start for
  // the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return std::nullopt;
  }
  const std::streamoff size = in.tellg();
  if (size < 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  // A read that comes up short fails as a whole, so no partial contents are returned; an empty
  // file yields an empty vector, not nullopt.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    return std::nullopt;
  }
  return bytes;
}

} // namespace pecoff
