// The parts of a PE/COFF image file that packaging needs: the headers, the section table and the
// two data directories a TE image keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwpack {

inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemRuntimeDriver = 12;

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeSection {
  std::string name;
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
};

struct PeFile {
  std::vector<uint8_t> bytes;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t addressOfEntryPoint = 0;
  uint32_t baseOfCode = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  // File offset of the section table: everything before it is what a TE header replaces.
  uint32_t sectionTableOffset = 0;
  PeDirectory baseRelocations;
  PeDirectory debug;
  std::vector<PeSection> sections;
};

// Parses `bytes` as a PE32 or PE32+ image; throws Error when it is not a well-formed one.
PeFile ParsePe(std::vector<uint8_t> bytes);

} // namespace fwpack
