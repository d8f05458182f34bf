#include "te_image.h"

#include <fmt/core.h>

#include "bytes.h"
#include "pi_layout.h"

namespace fwpack {
namespace {

// Base relocation block: page RVA, block size, then 16-bit entries (type in bits 15:12).
constexpr uint32_t kRelocBlockHeaderSize = 8;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocHighLow = 3;
constexpr uint16_t kRelocDir64 = 10;
constexpr unsigned kRelocTypeShift = 12;
constexpr uint16_t kRelocOffsetMask = 0x0FFF;

void CheckRunsInPlace(const PeFile& pe) {
  if (pe.sectionTableOffset < sizeof(TeImageHeader) || pe.sectionTableOffset > 0xFFFF) {
    throw Error(fmt::format("PE headers of {:#x} bytes cannot be stripped into a TE header",
                            pe.sectionTableOffset));
  }
  if (pe.sections.size() > 0xFF) {
    throw Error("too many sections for a TE header");
  }
  for (const PeSection& s : pe.sections) {
    if (s.pointerToRawData != s.virtualAddress) {
      throw Error(fmt::format("section {} lies at file offset {:#x} but RVA {:#x}: the image was "
                              "not linked to run in place",
                              s.name, s.pointerToRawData, s.virtualAddress));
    }
    if (s.virtualSize > s.sizeOfRawData) {
      throw Error(fmt::format("section {} needs {:#x} zero-filled bytes, which flash cannot give",
                              s.name, s.virtualSize - s.sizeOfRawData));
    }
  }
}

} // namespace

int64_t TeHeaderShift(const PeFile& pe) {
  return int64_t{pe.sectionTableOffset} - int64_t{sizeof(TeImageHeader)};
}

TeImage MakeTeImage(const PeFile& pe, uint64_t teHeaderAddress) {
  CheckRunsInPlace(pe);
  const uint64_t imageBase = teHeaderAddress - static_cast<uint64_t>(TeHeaderShift(pe));
  if (pe.machine == kMachineI386 && imageBase + pe.sizeOfImage > (uint64_t{1} << 32)) {
    throw Error(fmt::format("a 32-bit image cannot run at {:#x}", imageBase));
  }

  TeImageHeader header = {};
  header.Signature = kTeSignature;
  header.Machine = pe.machine;
  header.NumberOfSections = static_cast<uint8_t>(pe.sections.size());
  header.Subsystem = static_cast<uint8_t>(pe.subsystem);
  header.StrippedSize = static_cast<uint16_t>(pe.sectionTableOffset);
  header.AddressOfEntryPoint = pe.addressOfEntryPoint;
  header.BaseOfCode = pe.baseOfCode;
  header.ImageBase = imageBase;
  header.DataDirectory[kTeDirectoryBaseRelocation] = {pe.baseRelocations.rva,
                                                      pe.baseRelocations.size};
  header.DataDirectory[kTeDirectoryDebug] = {pe.debug.rva, pe.debug.size};

  TeImage te;
  te.imageBase = imageBase;
  te.entryPointRva = pe.addressOfEntryPoint;
  te.strippedSize = header.StrippedSize;
  AppendStruct(te.bytes, header);
  te.bytes.insert(te.bytes.end(), pe.bytes.begin() + pe.sectionTableOffset, pe.bytes.end());

  // File offsets equal RVAs, so an RVA r of the PE lies at r - shift in the TE bytes.
  const uint64_t shift = static_cast<uint64_t>(TeHeaderShift(pe));
  const uint64_t delta = imageBase - pe.imageBase;
  const std::span<const uint8_t> image(pe.bytes);
  const uint32_t end = pe.baseRelocations.rva + pe.baseRelocations.size;
  uint32_t block = pe.baseRelocations.rva;
  while (block < end) {
    const uint32_t pageRva = ReadU32(image, block);
    const uint32_t blockSize = ReadU32(image, block + 4);
    if (blockSize < kRelocBlockHeaderSize || blockSize > end - block || blockSize % 2 != 0) {
      throw Error(fmt::format("malformed base relocation block at RVA {:#x}", block));
    }
    for (uint32_t at = block + kRelocBlockHeaderSize; at < block + blockSize; at += 2) {
      const uint16_t entry = ReadU16(image, at);
      const uint16_t type = entry >> kRelocTypeShift;
      const uint64_t site = uint64_t{pageRva} + (entry & kRelocOffsetMask);
      if (type == kRelocAbsolute) {
        continue;
      }
      if (site < pe.sectionTableOffset) {
        throw Error(
            fmt::format("base relocation at RVA {:#x} falls in the stripped headers", site));
      }
      if (type == kRelocHighLow) {
        const uint32_t value = ReadU32(te.bytes, site - shift);
        WriteLe(te.bytes, site - shift, 4, static_cast<uint32_t>(value + delta));
      } else if (type == kRelocDir64) {
        WriteLe(te.bytes, site - shift, 8, ReadU64(te.bytes, site - shift) + delta);
      } else {
        throw Error(
            fmt::format("base relocation type {} at RVA {:#x} is not supported", type, site));
      }
    }
    block += blockSize;
  }
  return te;
}

} // namespace fwpack
