#include "te_image.h"

#include <fmt/core.h>

#include "bytes.h"
#include "pi/pi_layout.h"

namespace fwpack {
using namespace pi; // the on-flash layouts
namespace {

void CheckRunsInPlace(const pecoff::Image& pe) {
  if (pe.sectionTableOffset < sizeof(TeImageHeader) || pe.sectionTableOffset > 0xFFFF) {
    throw Error(fmt::format("PE headers of {:#x} bytes cannot be stripped into a TE header",
                            pe.sectionTableOffset));
  }
  if (pe.sections.size() > 0xFF) {
    throw Error("too many sections for a TE header");
  }
  // Run in place, the image is the file as it lies in flash: it cannot be larger. This also
  // bounds the loaded view that the relocations are read from.
  if (pe.sizeOfImage > pe.file.size()) {
    throw Error(fmt::format("SizeOfImage {:#x} is larger than the {:#x}-byte file", pe.sizeOfImage,
                            pe.file.size()));
  }
  for (const pecoff::Section& s : pe.sections) {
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

int64_t TeHeaderShift(const pecoff::Image& pe) {
  return int64_t{pe.sectionTableOffset} - int64_t{sizeof(TeImageHeader)};
}

TeImage MakeTeImage(const pecoff::Image& pe, uint64_t teHeaderAddress) {
  CheckRunsInPlace(pe);
  // The TE header takes the place of the PE headers' tail, so the image starts that many bytes
  // before it; a header lower in memory than that would need an image below address 0.
  const auto shift = static_cast<uint64_t>(TeHeaderShift(pe));
  if (teHeaderAddress < shift) {
    throw Error(fmt::format("a TE header at {:#x} cannot stand for {:#x} bytes of PE headers: the "
                            "image would start below address 0 (the header must lie at {:#x} or "
                            "higher)",
                            teHeaderAddress, pe.sectionTableOffset, shift));
  }
  const uint64_t imageBase = teHeaderAddress - shift;
  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  if (pe.machine == pecoff::kMachineI386 && imageBase > k4GiB - pe.sizeOfImage) {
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
  const pecoff::DataDirectory relocations = pe.Directory(pecoff::kDirectoryBaseRelocation);
  const pecoff::DataDirectory debug = pe.Directory(pecoff::kDirectoryDebug);
  header.DataDirectory[kTeDirectoryBaseRelocation] = {relocations.rva, relocations.size};
  header.DataDirectory[kTeDirectoryDebug] = {debug.rva, debug.size};

  TeImage te;
  te.imageBase = imageBase;
  te.entryPointRva = pe.addressOfEntryPoint;
  te.strippedSize = header.StrippedSize;
  AppendStruct(te.bytes, header);
  te.bytes.insert(te.bytes.end(), pe.file.begin() + pe.sectionTableOffset, pe.file.end());

  // File offsets equal RVAs, so an RVA r of the PE lies at r - shift in the TE bytes.
  const uint64_t delta = imageBase - pe.imageBase;
  const pecoff::RelocationTable table = pecoff::ReadBaseRelocations(pe, pe.LoadedView());
  if (!table.error.empty()) {
    throw Error(table.error);
  }
  for (const pecoff::BaseRelocation& reloc : table.entries) {
    if (reloc.type == pecoff::kRelocAbsolute) {
      continue;
    }
    if (reloc.rva < pe.sectionTableOffset) {
      throw Error(
          fmt::format("base relocation at RVA {:#x} falls in the stripped headers", reloc.rva));
    }
    if (reloc.type == pecoff::kRelocHighLow) {
      const uint32_t value = ReadU32(te.bytes, reloc.rva - shift);
      WriteLe(te.bytes, reloc.rva - shift, 4, static_cast<uint32_t>(value + delta));
    } else if (reloc.type == pecoff::kRelocDir64) {
      WriteLe(te.bytes, reloc.rva - shift, 8, ReadU64(te.bytes, reloc.rva - shift) + delta);
    } else {
      throw Error(fmt::format("base relocation type {} at RVA {:#x} is not supported", reloc.type,
                              reloc.rva));
    }
  }
  return te;
}

} // namespace fwpack
