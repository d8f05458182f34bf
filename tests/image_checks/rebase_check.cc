/*
 * Rebases one copy of an image in memory and compares the result with a second copy. CheckRebase
 * first lets CompareLayouts confirm that both have the same shape, because the later steps use one
 * copy's section ranges to index both views. It then adds the difference of the bases at each
 * usable relocation and reports the slots that still differ. Faults that make the comparison
 * meaningless return at once, while faults in single relocations are collected alongside the byte
 * differences.
 */
#include "rebase_check.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>

namespace image_checks {
namespace {

// Differing runs listed before the rest are only counted.
constexpr size_t kMaxRunsReported = 8;

// The one relocation type that patches a full address on this machine, and its width.
struct AddressRelocation {
  uint16_t type;
  unsigned width;
};

std::optional<AddressRelocation> AddressRelocationFor(uint16_t machine) {
  switch (machine) {
  case pecoff::kMachineAmd64:
    return AddressRelocation{pecoff::kRelocDir64, 8};
  case pecoff::kMachineI386:
    return AddressRelocation{pecoff::kRelocHighLow, 4};
  default:
    return std::nullopt;
  }
}

// An empty result means that both loaded views have the same length and the same section ranges.
std::vector<std::string> CompareLayouts(const pecoff::Image& image, const pecoff::Image& check) {
  std::vector<std::string> problems;
  if (image.machine != check.machine) {
    problems.push_back(
        fmt::format("machine {:#x} vs check copy {:#x}", image.machine, check.machine));
  }
  if (image.sizeOfImage != check.sizeOfImage) {
    problems.push_back(
        fmt::format("SizeOfImage {:#x} vs check copy {:#x}", image.sizeOfImage, check.sizeOfImage));
  }
  if (image.sections.size() != check.sections.size()) {
    problems.push_back(
        fmt::format("{} sections vs check copy {}", image.sections.size(), check.sections.size()));
    // Sections are paired by index below, so unequal counts end the comparison here.
    return problems;
  }
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const pecoff::Section& a = image.sections[i];
    const pecoff::Section& b = check.sections[i];
    if (a.name != b.name || a.virtualAddress != b.virtualAddress ||
        a.LoadedSize() != b.LoadedSize() || a.characteristics != b.characteristics) {
      problems.push_back(
          fmt::format("section {} differs in layout from check copy section {}", a.name, b.name));
    }
  }
  return problems;
}

} // namespace

std::vector<std::string> CheckRebase(const pecoff::Image& image, const pecoff::Image& check) {
  std::vector<std::string> problems = CompareLayouts(image, check);
  if (!problems.empty()) {
    problems.insert(problems.begin(), "the check copy is not the same link at another base");
    return problems;
  }
  const std::optional<AddressRelocation> address = AddressRelocationFor(image.machine);
  if (!address) {
    return {fmt::format("no base-relocation rules for machine {:#x}", image.machine)};
  }
  // Unsigned arithmetic makes a lower check base work too: moving from 0x400000 to 0x10000 wraps
  // the delta, yet the low four bytes of 0x401234 plus the delta are 0x11234, as they should be.
  const uint64_t delta = check.imageBase - image.imageBase;
  if (delta == 0) {
    return {fmt::format("both copies are linked at base {:#x}: the comparison would prove nothing",
                        image.imageBase)};
  }

  std::vector<uint8_t> view = image.LoadedView();
  // The table is decoded in full before any byte of the view is patched, so patches cannot change
  // the entries being walked.
  const pecoff::RelocationTable table = pecoff::ReadBaseRelocations(image, view);
  if (!table.error.empty()) {
    return {table.error};
  }
  for (const pecoff::BaseRelocation& reloc : table.entries) {
    if (reloc.type == pecoff::kRelocAbsolute) {
      continue;
    }
    if (reloc.type != address->type) {
      problems.push_back(fmt::format("base relocation at RVA {:#x} has type {}, expected {}",
                                     reloc.rva, reloc.type, address->type));
      // The value is left unpatched, so the same slot may also appear among the byte differences.
      continue;
    }
    const pecoff::Section* section = image.SectionAt(reloc.rva);
    // The whole patched value must fit in the section, not just its first byte. With a section
    // ending at 0x1100, an 8-byte value at 0x10FC would end at 0x1104 and is rejected.
    if (section == nullptr ||
        reloc.rva + address->width > section->virtualAddress + section->LoadedSize()) {
      problems.push_back(
          fmt::format("base relocation at RVA {:#x} does not lie inside a section", reloc.rva));
      continue;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < address->width; ++i) {
      value |= uint64_t{view[reloc.rva + i]} << (8 * i);
    }
    value += delta;
    for (unsigned i = 0; i < address->width; ++i) {
      view[reloc.rva + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }

  // Differences are reported per address-sized slot, aligned, so that a missing relocation
  // shows as the whole address it left unmoved.
  const std::vector<uint8_t> expected = check.LoadedView();
  size_t runs = 0;
  // Headers are left out: they hold the image base, which differs between the copies by design.
  for (const pecoff::Section& section : image.sections) {
    const uint32_t end = section.virtualAddress + section.LoadedSize();
    for (uint32_t rva = section.virtualAddress; rva < end;) {
      if (view[rva] == expected[rva]) {
        ++rva;
        continue;
      }
      // Rounding with this mask needs a power-of-two width, which 4 and 8 are. Bases 0 and
      // 0x20000000 change only the byte at 0x1013 of an address at 0x1010; start becomes 0x1010
      // and the end, 0x1014, rounds up to 0x1018.
      const uint32_t start = std::max(section.virtualAddress, rva & ~(address->width - 1));
      uint32_t runEnd = rva;
      while (runEnd < end && view[runEnd] != expected[runEnd]) {
        ++runEnd;
      }
      runEnd = std::min(end, (runEnd + address->width - 1) & ~(address->width - 1));
      if (runs++ < kMaxRunsReported) {
        std::string got;
        std::string want;
        // Shows at most 16 bytes of a run, though the message gives its full range.
        for (uint32_t i = start; i < runEnd && i < start + 16; ++i) {
          got += fmt::format("{:02x}", view[i]);
          want += fmt::format("{:02x}", expected[i]);
        }
        problems.push_back(fmt::format(
            "{} RVA {:#x}..{:#x}: relocated image has bytes {}, check copy has {} (an absolute "
            "address without a base relocation, or a relocation on a value that is no address)",
            section.name, start, runEnd, got, want));
      }
      // Resuming at the rounded end keeps one slot from being reported twice.
      rva = runEnd;
    }
  }
  if (runs > kMaxRunsReported) {
    problems.push_back(fmt::format("... {} more differing runs", runs - kMaxRunsReported));
  }
  return problems;
}

} // namespace image_checks
