/*
 * Decodes the headers of a PE image held in memory into a PeFile, which also takes over the bytes.
 * Each step finds the next: the DOS header gives the PE signature, the file header gives the size
 * of the optional header, and that size gives the start of the section table. The optional
 * header's magic selects the 32-bit or 64-bit layout. Sections are listed in table order.
 */
#include "pe_file.h"

#include <fmt/core.h>

#include "bytes.h"

namespace fwpack {
namespace {

constexpr uint16_t kDosSignature = 0x5A4D;    // "MZ"
constexpr uint32_t kPeSignature = 0x00004550; // "PE\0\0"
constexpr uint64_t kDosNewHeaderOffset = 0x3C;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;

// File header fields, from the start of the file header.
constexpr uint64_t kFhMachine = 0;
constexpr uint64_t kFhNumberOfSections = 2;
constexpr uint64_t kFhSizeOfOptionalHeader = 16;

// Optional header fields, from its start; the PE32 and PE32+ forms differ from ImageBase on.
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kMagicPe32Plus = 0x020B;
constexpr uint64_t kOhMagic = 0;
constexpr uint64_t kOhAddressOfEntryPoint = 16;
constexpr uint64_t kOhBaseOfCode = 20;
// PE32 has a 4-byte BaseOfData at 24 and a 4-byte ImageBase at 28, while PE32+ has an 8-byte
// ImageBase at 24. Both end at 32, so the fields from there to Subsystem share their offsets.
constexpr uint64_t kOhImageBase32 = 28;
constexpr uint64_t kOhImageBase64 = 24;
constexpr uint64_t kOhSectionAlignment = 32;
constexpr uint64_t kOhSizeOfImage = 56;
constexpr uint64_t kOhSizeOfHeaders = 60;
constexpr uint64_t kOhSubsystem = 68;
constexpr uint64_t kOhDirectoryCount32 = 92;
// Four stack and heap sizes grow from 4 to 8 bytes each in PE32+, which moves the count from 92 to
// 108.
constexpr uint64_t kOhDirectoryCount64 = 108;

constexpr uint32_t kDirectoryDebug = 6;
constexpr uint32_t kDirectoryBaseRelocation = 5;

// Section header fields.
constexpr uint64_t kShVirtualSize = 8;
constexpr uint64_t kShVirtualAddress = 12;
constexpr uint64_t kShSizeOfRawData = 16;
constexpr uint64_t kShPointerToRawData = 20;
constexpr size_t kShNameLength = 8;

} // namespace

PeFile ParsePe(std::vector<uint8_t> bytes) {
  const std::span<const uint8_t> b(bytes);
  // The size is tested first, so the image holds at least 0x40 bytes before the signature and the
  // offset at 0x3C are read.
  if (b.size() < kDosNewHeaderOffset + 4 || ReadU16(b, 0) != kDosSignature) {
    throw Error("not a PE image: no \"MZ\" signature");
  }
  const uint32_t pe = ReadU32(b, kDosNewHeaderOffset);
  if (ReadU32(b, pe) != kPeSignature) {
    throw Error(fmt::format("not a PE image: no \"PE\" signature at {:#x}", pe));
  }
  PeFile file;
  // Widened to 64 bits so that an offset near the top of the 32-bit range cannot wrap when header
  // sizes are added.
  const uint64_t fh = uint64_t{pe} + 4;
  file.machine = ReadU16(b, fh + kFhMachine);
  const uint16_t sectionCount = ReadU16(b, fh + kFhNumberOfSections);
  const uint16_t optionalSize = ReadU16(b, fh + kFhSizeOfOptionalHeader);
  const uint64_t oh = fh + kFileHeaderSize;
  RequireRange(b, oh, optionalSize);

  const uint16_t magic = ReadU16(b, oh + kOhMagic);
  uint64_t directoryCountAt = 0;
  if (magic == kMagicPe32) {
    file.imageBase = ReadU32(b, oh + kOhImageBase32);
    directoryCountAt = oh + kOhDirectoryCount32;
  } else if (magic == kMagicPe32Plus) {
    file.imageBase = ReadU64(b, oh + kOhImageBase64);
    directoryCountAt = oh + kOhDirectoryCount64;
  } else {
    throw Error(fmt::format("unknown optional header magic {:#x}", magic));
  }
  file.addressOfEntryPoint = ReadU32(b, oh + kOhAddressOfEntryPoint);
  file.baseOfCode = ReadU32(b, oh + kOhBaseOfCode);
  file.sectionAlignment = ReadU32(b, oh + kOhSectionAlignment);
  file.sizeOfImage = ReadU32(b, oh + kOhSizeOfImage);
  file.sizeOfHeaders = ReadU32(b, oh + kOhSizeOfHeaders);
  file.subsystem = ReadU16(b, oh + kOhSubsystem);

  const uint32_t directoryCount = ReadU32(b, directoryCountAt);
  const uint64_t directories = directoryCountAt + 4;
  // The sum is done in 64 bits, so a huge count cannot wrap past the test. In a PE32+ header with
  // 16 directories the entries start at 112 and end at 112 + 128 = 240, so the optional header
  // must be at least 240 bytes.
  if (directories + uint64_t{directoryCount} * 8 > oh + optionalSize) {
    throw Error("data directories run past the optional header");
  }
  // An image may declare fewer directories than the index asked for; the entry then keeps
  // PeDirectory's initial values.
  auto directory = [&](uint32_t index) {
    PeDirectory d;
    if (index < directoryCount) {
      d.rva = ReadU32(b, directories + index * 8);
      d.size = ReadU32(b, directories + index * 8 + 4);
    }
    return d;
  };
  file.baseRelocations = directory(kDirectoryBaseRelocation);
  file.debug = directory(kDirectoryDebug);

  file.sectionTableOffset = static_cast<uint32_t>(oh + optionalSize);
  RequireRange(b, file.sectionTableOffset, sectionCount * kSectionHeaderSize);
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t sh = file.sectionTableOffset + i * kSectionHeaderSize;
    PeSection s;
    // A name of eight characters fills its field and has no terminating NUL, so the length limit
    // ends the loop as well.
    for (size_t c = 0; c < kShNameLength && b[sh + c] != 0; ++c) {
      s.name.push_back(static_cast<char>(b[sh + c]));
    }
    s.virtualSize = ReadU32(b, sh + kShVirtualSize);
    s.virtualAddress = ReadU32(b, sh + kShVirtualAddress);
    s.sizeOfRawData = ReadU32(b, sh + kShSizeOfRawData);
    s.pointerToRawData = ReadU32(b, sh + kShPointerToRawData);
    RequireRange(b, s.pointerToRawData, s.sizeOfRawData);
    file.sections.push_back(s);
  }
  // Moved last because `b` views this vector's storage and all the reads above go through it.
  file.bytes = std::move(bytes);
  return file;
}

} // namespace fwpack
