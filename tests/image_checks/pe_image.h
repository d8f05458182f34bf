// A small reader of PE/COFF image files: the headers, the section table, the image as a loader
// lays it out in memory, and the base-relocation table. Enough to check what our firmware
// images must be; it never executes or patches a file on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace image_checks {

// File header Machine values.
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;

// File header Characteristics.
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;

// Optional header Magic.
inline constexpr uint16_t kMagicPe32 = 0x010B;
inline constexpr uint16_t kMagicPe32Plus = 0x020B;

// Data directory indices.
inline constexpr size_t kDirectoryImport = 1;
inline constexpr size_t kDirectoryBaseRelocation = 5;
inline constexpr size_t kDirectoryImportAddressTable = 12;
inline constexpr size_t kDirectoryDelayImport = 13;

// Section Characteristics.
inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr uint32_t kSectionMemExecute = 0x20000000;
inline constexpr uint32_t kSectionMemWrite = 0x80000000;

// Base-relocation types (the top four bits of each entry).
inline constexpr uint16_t kRelocAbsolute = 0;
inline constexpr uint16_t kRelocHighLow = 3;
inline constexpr uint16_t kRelocDir64 = 10;

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Section {
  std::string name;
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;

  // The bytes the section occupies once loaded.
  uint32_t LoadedSize() const { return virtualSize != 0 ? virtualSize : sizeOfRawData; }
};

struct BaseRelocation {
  uint32_t rva = 0;
  uint16_t type = 0;
};

struct PeImage {
  uint16_t machine = 0;
  uint16_t fileCharacteristics = 0;
  uint16_t magic = 0;
  uint32_t addressOfEntryPoint = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint16_t subsystem = 0;
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;
  std::vector<uint8_t> file;

  // The directory at `index`, empty when the optional header does not have that many.
  DataDirectory Directory(size_t index) const;
  // The section whose loaded range holds `rva`, or nullptr.
  const Section* SectionAt(uint32_t rva) const;
  // SizeOfImage bytes: the headers, then each section's raw data at its RVA, zero elsewhere.
  std::vector<uint8_t> LoadedView() const;
};

struct ParseResult {
  std::optional<PeImage> image;
  std::string error; // why the file is not a well-formed image, when `image` is empty
};

ParseResult ParsePeImage(std::vector<uint8_t> file);

struct RelocationTable {
  std::vector<BaseRelocation> entries; // every entry, ABSOLUTE padding included, in table order
  std::string error;                   // non-empty when the table is malformed
};

// Walks the base-relocation directory of `image` in its loaded view.
RelocationTable ReadBaseRelocations(const PeImage& image, std::span<const uint8_t> loadedView);

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path);

} // namespace image_checks
