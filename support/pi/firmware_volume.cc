/*
 * Walks a firmware volume held in memory and turns it into a list of files with their leaf
 * sections. ReadVolume validates the volume header, then steps from one file header to the next
 * and hands the data of each non-pad file to ReadSections, which does the same walk one level
 * down. A failed check ends the walk with a text in the result's error, while files read before it
 * stay in the list. Section data are views into the caller's bytes, so that buffer must outlive
 * their use.
 */
#include "pi/firmware_volume.h"

#include <cstring>

namespace pi {
namespace {

uint32_t Size24(const uint8_t size[3]) {
  return size[0] | (size[1] << 8) | (size[2] << 16);
}

// The alignment must be a power of two, since the mask clears its low bits: AlignUp(61, 8)
// computes 68 and clears the low three bits, giving 64.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

std::string Hex(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

// The name of a USER_INTERFACE section: UCS-2 up to its NUL, kept as ASCII.
std::string UserInterfaceName(std::span<const uint8_t> data) {
  std::string name;
  // An odd last byte is ignored, and a name without a NUL ends with the data.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const uint16_t unit = data[i] | (data[i + 1] << 8);
    if (unit == 0) {
      break;
    }
    name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return name;
}

// The leaf sections of one file's data, which starts `base` bytes into the volume.
std::string ReadSections(std::span<const uint8_t> data, uint64_t base, VolumeFile& file) {
  uint64_t at = 0;
  while (at + sizeof(CommonSectionHeader) <= data.size()) {
    CommonSectionHeader header;
    std::memcpy(&header, data.data() + at, sizeof(header));
    const uint32_t size = Size24(header.Size);
    // The size counts its own header, so the lower bound also keeps the walk moving forward. The
    // subtraction cannot wrap, because the loop condition keeps `at` within the data.
    if (size < sizeof(header) || size > data.size() - at) {
      return "section at " + Hex(base + at) + " has size " + Hex(size) +
             ", which does not fit its file";
    }
    VolumeSection section;
    section.type = header.Type;
    section.offset = base + at + sizeof(header);
    section.data = data.subspan(at + sizeof(header), size - sizeof(header));
    if (section.type == kSectionUserInterface) {
      file.userInterface = UserInterfaceName(section.data);
    }
    file.sections.push_back(section);
    // Aligning from the start of the data agrees with aligning in the volume, because file headers
    // are 8-byte aligned and 24 bytes long.
    at = AlignUp(at + size, kSectionAlignment);
  }
  return {};
}

} // namespace

const VolumeSection* VolumeFile::Section(uint8_t wanted) const {
  for (const VolumeSection& s : sections) {
    if (s.type == wanted) {
      return &s;
    }
  }
  return nullptr;
}

const VolumeFile* Volume::FileNamed(const std::string& name) const {
  for (const VolumeFile& f : files) {
    if (f.userInterface == name) {
      return &f;
    }
  }
  return nullptr;
}

VolumeReadResult ReadVolume(std::span<const uint8_t> bytes) {
  VolumeReadResult result;
  FirmwareVolumeHeader header;
  if (bytes.size() < sizeof(header)) {
    result.error = "shorter than a firmware volume header";
    return result;
  }
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (header.Signature != kFvSignature) {
    result.error = "no firmware volume signature (_FVH)";
    return result;
  }
  if (!GuidEquals(header.FileSystemGuid, kFirmwareFileSystem2Guid)) {
    result.error = "not an FFSv2 volume";
    return result;
  }
  // Has to pass before the call to bytes.first below, which requires a length no greater than the
  // span.
  if (header.FvLength > bytes.size() || header.HeaderLength < sizeof(header) ||
      header.HeaderLength > header.FvLength) {
    result.error = "volume length " + Hex(header.FvLength) + " or header length " +
                   Hex(header.HeaderLength) + " does not fit the " + Hex(bytes.size()) +
                   " bytes given";
    return result;
  }
  result.volume.length = header.FvLength;
  const std::span<const uint8_t> volume = bytes.first(header.FvLength);
  uint64_t at = AlignUp(header.HeaderLength, kFfsFileAlignment);
  while (at + sizeof(FfsFileHeader) <= volume.size()) {
    FfsFileHeader file;
    std::memcpy(&file, volume.data() + at, sizeof(file));
    const uint8_t* raw = volume.data() + at;
    bool erased = true;
    for (size_t i = 0; i < sizeof(file); ++i) {
      erased = erased && raw[i] == kErasedByte;
    }
    // Tested before the size, because an erased header would read as size 0xFFFFFF instead of
    // ending the walk.
    if (erased) {
      break; // free space: the rest of the volume is unwritten
    }
    const uint32_t size = Size24(file.Size);
    if (size < sizeof(file) || size > volume.size() - at) {
      result.error = "file at " + Hex(at) + " has size " + Hex(size) + ", which does not fit";
      return result;
    }
    if (file.Type != kFileTypePad) {
      VolumeFile entry;
      entry.name = file.Name;
      entry.type = file.Type;
      entry.offset = at;
      const std::string error = ReadSections(volume.subspan(at + sizeof(file), size - sizeof(file)),
                                             at + sizeof(file), entry);
      if (!error.empty()) {
        result.error = error;
        return result;
      }
      result.volume.files.push_back(std::move(entry));
    }
    at = AlignUp(at + size, kFfsFileAlignment);
  }
  return result;
}

} // namespace pi
