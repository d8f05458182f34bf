// Turns a PE32 image that was linked to run where it lies (file offsets equal to RVAs) into a
// TE image rebased for the flash address its TE header lands at, so that it executes in place.
#pragma once

#include <cstdint>
#include <vector>

#include "pecoff/pe_image.h"

namespace fwpack {

struct TeImage {
  std::vector<uint8_t> bytes; // the TE header, then the PE file from its section table on
  uint64_t imageBase = 0;     // the base the image's absolute addresses now carry
  uint32_t entryPointRva = 0;
  uint16_t strippedSize = 0;
};

// The PE header bytes a TE header replaces, less the TE header itself: a TE image loaded at
// address A behaves as the PE image loaded at A - TeHeaderShift(pe).
int64_t TeHeaderShift(const pecoff::Image& pe);

// Builds the TE image whose header will sit at `teHeaderAddress`. Its ImageBase becomes
// teHeaderAddress + sizeof(TE header) - StrippedSize, and every base relocation of the PE image
// is applied for the move from the PE's ImageBase to that address. Throws Error when the image
// cannot run in place: file offsets that differ from RVAs, data that the loader would have to
// zero-fill, a SizeOfImage larger than the file, a malformed base-relocation table, a relocation in
// the stripped headers or of a type other than 32- or 64-bit absolute, an ImageBase below 0 (a
// header lower than the bytes it strips), or an address past 4 GiB for a 32-bit image.
TeImage MakeTeImage(const pecoff::Image& pe, uint64_t teHeaderAddress);

} // namespace fwpack
