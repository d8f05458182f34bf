// The shipped image from its debug companion: the companion with its DWARF sections and its COFF
// symbol table taken off the end, every other byte where it was. Section RVAs equal file offsets
// in these images, which the PEI module needs to execute in place from flash as a TE image, so the
// headers keep their size and the sections their file offsets; only the section count, the
// removed section headers (zeroed), the symbol table pointer, SizeOfInitializedData and
// SizeOfImage change.
#pragma once

#include <cstdint>
#include <vector>

#include "pecoff/pe_image.h"

namespace fwpack {

// Throws Error when a debug section lies before a loadable one, in the table or in the file:
// taking it off would move what follows.
std::vector<uint8_t> StripDebug(const pecoff::Image& companion);

} // namespace fwpack
