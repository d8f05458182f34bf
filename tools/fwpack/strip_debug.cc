/*
 * Cuts a companion image at the end of its last loadable section and patches the copied headers to
 * match. The first pass over the section table finds the new extents; the second needs the final
 * file end to reject debug data below the cut. Copying starts after both, so a bad layout throws
 * before any output is built.
 */
#include "strip_debug.h"

#include <fmt/core.h>

#include <algorithm>

#include "bytes.h"
#include "error.h"

namespace fwpack {

namespace {

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

} // namespace

std::vector<uint8_t> StripDebug(const pecoff::Image& companion) {
  using namespace pecoff;
  size_t kept = 0;
  while (kept < companion.sections.size() && !companion.sections[kept].IsDebug()) {
    ++kept;
  }
  uint32_t fileEnd = companion.sizeOfHeaders;
  uint32_t imageEnd = companion.sizeOfHeaders;
  uint32_t initializedData = 0;
  for (size_t i = 0; i < companion.sections.size(); ++i) {
    const Section& s = companion.sections[i];
    if (i >= kept) {
      if (!s.IsDebug()) {
        throw Error(fmt::format("section {} follows the debug sections", s.name));
      }
      continue;
    }
    // Running maxima, because table order need not be file order; starting from sizeOfHeaders
    // keeps the headers even when no section stays.
    fileEnd = std::max(fileEnd, s.pointerToRawData + s.sizeOfRawData);
    imageEnd = std::max(imageEnd, s.virtualAddress + s.LoadedSize());
    if (s.characteristics & kSectionInitializedData) {
      initializedData += s.sizeOfRawData;
    }
  }
  for (size_t i = kept; i < companion.sections.size(); ++i) {
    const Section& s = companion.sections[i];
    // A section without raw data has nothing to cut, so its file pointer is ignored.
    if (s.sizeOfRawData != 0 && s.pointerToRawData < fileEnd) {
      throw Error(fmt::format("debug section {} lies among the loadable sections", s.name));
    }
  }

  std::vector<uint8_t> out(companion.file.begin(), companion.file.begin() + fileEnd);
  const uint32_t pe = ReadU32(out, kDosNewHeaderOffset);
  const uint32_t fh = pe + kPeSignatureSize;
  const uint32_t oh = fh + kFileHeaderSize;
  WriteLe(out, fh + kFhNumberOfSections, 2, kept);
  WriteLe(out, fh + kFhPointerToSymbolTable, 4, 0);
  WriteLe(out, fh + kFhNumberOfSymbols, 4, 0);
  WriteLe(out, oh + kOhSizeOfInitializedData, 4, initializedData);
  WriteLe(out, oh + kOhSizeOfImage, 4, AlignUp(imageEnd, companion.sectionAlignment));
  // With 7 sections of which 4 stay, this clears the 3 headers after the fourth.
  const auto removed = out.begin() + companion.sectionTableOffset + kept * kSectionHeaderSize;
  std::fill(removed, removed + (companion.sections.size() - kept) * kSectionHeaderSize, 0);
  return out;
}

} // namespace fwpack
