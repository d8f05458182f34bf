/*
 * Builds the pieces of a firmware file as byte vectors: sections, the stream that holds them, and
 * the FFS file or pad file around them. Section makers put a header with a 24-bit size before a
 * body, SectionStream lays sections out at aligned offsets, and MakeFfsFile wraps the resulting
 * data with checksums and a state byte. Input that does not fit the format, such as an oversized
 * section or non-ASCII text, is refused with an Error.
 */
#include "ffs.h"

#include <fmt/core.h>

#include <cstring>

#include "bytes.h"
#include "pi/pi_layout.h"

namespace fwpack {
using namespace pi; // the on-flash layouts
namespace {

constexpr uint32_t kMaxSectionSize = 0xFFFFFF; // the 24-bit size field, no extended header

// Each character becomes two bytes, low byte first, and a two-byte zero ends the string: "AB"
// gives 41 00 42 00 00 00. Bytes from 0x80 up are refused, because widening them one by one would
// garble UTF-8 text.
void AppendUcs2(std::vector<uint8_t>& out, std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      throw Error(fmt::format("\"{}\" is not plain ASCII", text));
    }
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
}

// The state byte of a file whose header and data are both complete and valid, stored inverted
// for an erase polarity of 1.
constexpr uint8_t kValidFileState =
    static_cast<uint8_t>(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid));

} // namespace

// The size field counts the header and the body but no padding; aligning the next section is the
// work of SectionStream.
std::vector<uint8_t> MakeSection(uint8_t type, std::span<const uint8_t> body) {
  const size_t size = sizeof(CommonSectionHeader) + body.size();
  if (size > kMaxSectionSize) {
    throw Error(fmt::format("section of {:#x} bytes is too large", size));
  }
  CommonSectionHeader header = {};
  PutSize24(header.Size, static_cast<uint32_t>(size));
  header.Type = type;
  std::vector<uint8_t> out;
  AppendStruct(out, header);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> MakeUserInterfaceSection(std::string_view name) {
  std::vector<uint8_t> body;
  AppendUcs2(body, name);
  return MakeSection(kSectionUserInterface, body);
}

// Does not go through MakeSection because the build number belongs to a larger header. Its sizeof
// already includes the common header, so the size is that plus the text.
std::vector<uint8_t> MakeVersionSection(uint16_t buildNumber, std::string_view version) {
  std::vector<uint8_t> text;
  AppendUcs2(text, version);
  VersionSectionHeader header = {};
  PutSize24(header.Common.Size, static_cast<uint32_t>(sizeof(header) + text.size()));
  header.Common.Type = kSectionVersion;
  header.BuildNumber = buildNumber;
  std::vector<uint8_t> out;
  AppendStruct(out, header);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Tells where the next section will start before it is added, which helps when its content depends
// on its place.
size_t SectionStream::NextOffset() const {
  return AlignUp(data_.size(), kSectionAlignment);
}

// Pads with zeros before the section, not after it, so the stream never ends in padding. With an
// alignment of 4, a stream of 10 bytes gets two zeros and the section lands at 12.
size_t SectionStream::Add(std::span<const uint8_t> section) {
  const size_t at = NextOffset();
  data_.resize(at, 0);
  data_.insert(data_.end(), section.begin(), section.end());
  return at;
}

// Takes the first table entry that is at least the alignment asked for, so a request between two
// entries is rounded up. The attribute holds the entry's index, shifted into place, not the
// alignment itself.
uint8_t DataAlignmentAttribute(uint32_t alignment) {
  for (uint8_t value = 0; value < std::size(kFfsDataAlignments); ++value) {
    if (kFfsDataAlignments[value] >= alignment) {
      return static_cast<uint8_t>(value << kFfsAttribDataAlignmentShift);
    }
  }
  throw Error(fmt::format("no FFS data alignment of {:#x} bytes", alignment));
}

std::vector<uint8_t> MakeFfsFile(const EFI_GUID& name, uint8_t type, uint8_t attributes,
                                 std::span<const uint8_t> data) {
  const size_t size = sizeof(FfsFileHeader) + data.size();
  if (size > kMaxFfsSize) {
    throw Error(fmt::format("FFS file of {:#x} bytes is too large", size));
  }
  FfsFileHeader header = {};
  header.Name = name;
  header.Type = type;
  // The checksum attribute is set whatever the caller passes, because FileChecksum below is a real
  // sum over the data.
  header.Attributes = static_cast<uint8_t>(attributes | kFfsAttribChecksum);
  PutSize24(header.Size, static_cast<uint32_t>(size));
  // The header checksum is taken with both checksum bytes and the state at zero.
  header.HeaderChecksum = static_cast<uint8_t>(
      0x100 - Sum8({reinterpret_cast<const uint8_t*>(&header), sizeof(header)}));
  // Makes the data bytes plus this byte sum to 0 modulo 256: a sum of 0x34 gives 0xCC, and a sum
  // of 0 gives 0. It is set only after the header sum, which needs this field at zero.
  header.FileChecksum = static_cast<uint8_t>(0x100 - Sum8(data));
  header.State = kValidFileState;
  std::vector<uint8_t> out;
  AppendStruct(out, header);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The size is that of the whole file, header included, so a gap smaller than a header cannot be
// filled.
std::vector<uint8_t> MakePadFile(size_t size) {
  if (size < sizeof(FfsFileHeader) || size % kFfsFileAlignment != 0) {
    throw Error(fmt::format("no pad file of {} bytes", size));
  }
  FfsFileHeader header = {};
  // A pad file's name is not looked at; all ones reads as "no name" on this erase polarity.
  std::memset(&header.Name, kErasedByte, sizeof(header.Name));
  header.Type = kFileTypePad;
  header.Attributes = 0;
  PutSize24(header.Size, static_cast<uint32_t>(size));
  header.HeaderChecksum = static_cast<uint8_t>(
      0x100 - Sum8({reinterpret_cast<const uint8_t*>(&header), sizeof(header)}));
  // Without the checksum attribute the field holds a fixed value instead of a sum. As in
  // MakeFfsFile, it and the state follow the header checksum.
  header.FileChecksum = kFfsFixedChecksum;
  header.State = kValidFileState;
  std::vector<uint8_t> out;
  AppendStruct(out, header);
  // Fills the rest of the file with the erased-flash value, so the padding looks like unwritten
  // flash.
  out.resize(size, kErasedByte);
  return out;
}

} // namespace fwpack
