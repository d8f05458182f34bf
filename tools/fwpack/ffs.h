// Leaf sections and FFS files, written for a volume whose erased state is all ones.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "uefi/base.h"

namespace fwpack {

// A leaf section: the common header with the whole section's size, then `body`.
std::vector<uint8_t> MakeSection(uint8_t type, std::span<const uint8_t> body);

// A user-interface section holding `name` as a NUL-terminated UCS-2 string.
std::vector<uint8_t> MakeUserInterfaceSection(std::string_view name);

// A version section: the build number, then `version` as a NUL-terminated UCS-2 string.
std::vector<uint8_t> MakeVersionSection(uint16_t buildNumber, std::string_view version);

// The data of an FFS file: sections one after another, each starting 4-byte aligned (counted
// from the start of the file data, which is itself at least 8-byte aligned).
class SectionStream {
public:
  // The offset the next section will start at.
  size_t NextOffset() const;
  // Appends `section` at NextOffset(); returns the offset it starts at.
  size_t Add(std::span<const uint8_t> section);
  const std::vector<uint8_t>& Data() const { return data_; }

private:
  std::vector<uint8_t> data_;
};

// The attribute value (bits 5:3 of the file attributes) of the smallest file data alignment
// that is at least `alignment` bytes.
uint8_t DataAlignmentAttribute(uint32_t alignment);

// An FFS file with a header checksum, a file checksum over `data` (FFS_ATTRIB_CHECKSUM set) and
// the state of a completely written file. `attributes` adds the data alignment bits.
std::vector<uint8_t> MakeFfsFile(const EFI_GUID& name, uint8_t type, uint8_t attributes,
                                 std::span<const uint8_t> data);

// A pad file of exactly `size` bytes (at least a header, a multiple of 8), its data erased.
std::vector<uint8_t> MakePadFile(size_t size);

} // namespace fwpack
