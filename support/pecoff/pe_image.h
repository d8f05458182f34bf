// One reader of PE/COFF image files for the host tools: the headers, the data directories, the
// section table and its offset, the image as a loader lays it out in memory, and the
// base-relocation table. It reads and checks; it never executes or patches a file on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pecoff/pe_format.h"

namespace pecoff {

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct Section {
  std::string name; // a long name read from the string table where the header points there
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;

  // The bytes the section occupies once loaded.
  uint32_t LoadedSize() const { return virtualSize != 0 ? virtualSize : sizeOfRawData; }
  // DWARF (".debug_info" and the like): a debugger reads it, a loader never needs it.
  bool IsDebug() const { return name.starts_with(".debug"); }
};

struct Image {
  uint16_t machine = 0;
  uint16_t fileCharacteristics = 0;
  uint16_t magic = 0;
  uint32_t addressOfEntryPoint = 0;
  uint32_t baseOfCode = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint16_t subsystem = 0;
  uint32_t pointerToSymbolTable = 0; // 0 when the image carries no COFF symbols
  uint32_t numberOfSymbols = 0;
  // File offset of the section table: the DOS stub, PE signature, file header and optional
  // header all lie before it.
  uint32_t sectionTableOffset = 0;
  std::vector<DataDirectory> directories;
  std::vector<Section> sections;
  std::vector<uint8_t> file;

  // The directory at `index`, empty when the optional header does not have that many.
  DataDirectory Directory(size_t index) const;
  // The section whose loaded range holds `rva`, or nullptr.
  const Section* SectionAt(uint64_t rva) const;
  // SizeOfImage bytes: the headers, then each section's raw data at its RVA, zero elsewhere.
  std::vector<uint8_t> LoadedView() const;
};

struct ParseResult {
  std::optional<Image> image;
  std::string error; // why the file is not a well-formed image, when `image` is empty
};

// Reads `file` as a PE32 or PE32+ image. Refuses a file whose headers, directories or section
// table run past their bounds, a section that ends past SizeOfImage, overlaps the headers or
// whose raw data runs past the end of the file.
ParseResult ParseImage(std::vector<uint8_t> file);

struct BaseRelocation {
  uint64_t rva = 0; // page RVA plus the entry's offset
  uint16_t type = 0;
};

struct RelocationTable {
  std::vector<BaseRelocation> entries; // every entry, ABSOLUTE padding included, in table order
  std::string error;                   // non-empty when the table is malformed
};

// Walks the base-relocation directory of `image` in its loaded view.
RelocationTable ReadBaseRelocations(const Image& image, std::span<const uint8_t> loadedView);

// Reads a whole regular file; nullopt when there is none at `path` or it cannot be read.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path);

} // namespace pecoff
