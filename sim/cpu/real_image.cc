#include "sim/cpu/real_image.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "pecoff/pe_image.h"
#include "pi/firmware_volume.h"
#include "sim/base/arena.h"
#include "sim/cpu/file_version.h"

namespace sim {
namespace {

constexpr uint64_t kPage = 0x1000;
// The largest image the arena can place: all of it below SMRAM.
constexpr uint64_t kMostAnImageTakes = Arena::kSmramBase - Arena::kBase;

uint32_t Read32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

bool Executable(uint32_t characteristics) {
  return (characteristics & (pecoff::kSectionMemExecute | pecoff::kSectionCode)) != 0;
}

} // namespace

// An image file as the loader lays it out at its preferred base, checked, with what placing it
// elsewhere takes: the DIR64 relocations and the code ranges.
struct PreparedPe {
  std::vector<uint8_t> view;
  uint64_t image_base = 0;
  uint32_t entry = 0;
  uint64_t alignment = kPage;
  std::vector<uint32_t> dir64;                     // RVAs of the 64-bit addresses to move
  std::vector<std::pair<uint32_t, uint64_t>> code; // RVA and size of each executable section
};

namespace {

// The image file's bytes checked and laid out; `path` names it in the errors.
PreparedPe Prepare(std::vector<uint8_t> file, const std::string& path) {
  pecoff::ParseResult parsed = pecoff::ParseImage(std::move(file));
  if (!parsed.image) {
    throw RealImageError(path + ": " + parsed.error);
  }
  const pecoff::Image& pe = *parsed.image;
  if (pe.machine != pecoff::kMachineAmd64 || pe.magic != pecoff::kMagicPe32Plus) {
    throw RealImageError(
        fmt::format("{}: machine 0x{:04X} is not an x64 (PE32+) image", path, pe.machine));
  }
  if (pe.Directory(pecoff::kDirectoryImport).size != 0 ||
      pe.Directory(pecoff::kDirectoryDelayImport).size != 0) {
    throw RealImageError(path + ": the image imports from other images; firmware images have "
                                "nothing to import from");
  }
  // The loader reserves SizeOfImage bytes, aligned to SectionAlignment, in the arena below
  // SMRAM or in SMRAM: a header that asks for more than either can ever hold is refused before
  // anything is laid out.
  if (pe.sizeOfImage > kMostAnImageTakes) {
    throw RealImageError(fmt::format("{}: SizeOfImage 0x{:X} is more than the 0x{:X} bytes the "
                                     "arena can give an image",
                                     path, pe.sizeOfImage, kMostAnImageTakes));
  }
  if (pe.sectionAlignment == 0 || (pe.sectionAlignment & (pe.sectionAlignment - 1)) != 0 ||
      pe.sectionAlignment > kMostAnImageTakes) {
    throw RealImageError(fmt::format("{}: SectionAlignment 0x{:X} is not a power of two the "
                                     "arena can align to",
                                     path, pe.sectionAlignment));
  }
  if (pe.addressOfEntryPoint >= pe.sizeOfImage) {
    throw RealImageError(
        fmt::format("{}: entry point 0x{:X} lies outside the image", path, pe.addressOfEntryPoint));
  }
  PreparedPe prepared;
  prepared.view = pe.LoadedView();
  pecoff::RelocationTable relocations = pecoff::ReadBaseRelocations(pe, prepared.view);
  if (!relocations.error.empty()) {
    throw RealImageError(path + ": " + relocations.error);
  }
  if ((pe.fileCharacteristics & pecoff::kFileRelocsStripped) != 0) {
    throw RealImageError(path + ": relocations stripped; the image cannot be loaded elsewhere");
  }
  for (const pecoff::BaseRelocation& r : relocations.entries) {
    switch (r.type) {
    case pecoff::kRelocAbsolute:
      break;
    case pecoff::kRelocDir64:
      if (r.rva + 8 > prepared.view.size()) {
        throw RealImageError(fmt::format("{}: relocation at 0x{:X} past the image", path, r.rva));
      }
      prepared.dir64.push_back(r.rva);
      break;
    default:
      throw RealImageError(fmt::format("{}: relocation type {} at 0x{:X} is not one an x64 image "
                                       "uses (ABSOLUTE or DIR64)",
                                       path, r.type, r.rva));
    }
  }
  prepared.image_base = pe.imageBase;
  prepared.entry = pe.addressOfEntryPoint;
  prepared.alignment = pe.sectionAlignment > kPage ? pe.sectionAlignment : kPage;
  for (const pecoff::Section& s : pe.sections) {
    if (Executable(s.characteristics)) {
      prepared.code.emplace_back(s.virtualAddress, s.LoadedSize());
    }
  }
  return prepared;
}

// The file at `path` prepared, read once per process while it stays the same file.
std::shared_ptr<const PreparedPe> Prepared(const std::string& path) {
  const std::optional<FileVersion> key = VersionOf(path);
  if (!key) {
    throw RealImageError("cannot read image " + path);
  }
  static std::mutex mutex;
  static auto* cache = new std::map<FileVersion, std::shared_ptr<const PreparedPe>>();
  std::lock_guard lock(mutex);
  auto it = cache->find(*key);
  if (it == cache->end()) {
    std::optional<std::vector<uint8_t>> file = pecoff::ReadFile(path);
    if (!file) {
      throw RealImageError("cannot read image " + path);
    }
    it = cache->emplace(*key, std::make_shared<const PreparedPe>(Prepare(std::move(*file), path)))
             .first;
  }
  return it->second;
}

} // namespace

RealImage RealImage::LoadPe(Arena& arena, const std::string& path, bool smram) {
  return Place(arena, *Prepared(path), path, smram);
}

RealImage RealImage::LoadPeBytes(Arena& arena, std::vector<uint8_t> file, const std::string& name,
                                 bool smram) {
  return Place(arena, Prepare(std::move(file), name), name, smram);
}

RealImage RealImage::Place(Arena& arena, const PreparedPe& prepared, const std::string& path,
                           bool smram) {
  const PreparedPe* pe = &prepared;
  // Whole pages: nothing else the arena hands out shares a page with the image, so a write to
  // a table or a buffer never makes the emulator throw away the image's translated code.
  const uint64_t pages = (pe->view.size() + kPage - 1) & ~(kPage - 1);
  auto* base = static_cast<uint8_t*>(smram ? arena.AllocateSmram(pages, pe->alignment)
                                           : arena.Allocate(pages, pe->alignment));
  std::memcpy(base, pe->view.data(), pe->view.size());
  const uint64_t address = reinterpret_cast<uint64_t>(base);
  const uint64_t delta = address - pe->image_base;
  for (const uint32_t rva : pe->dir64) {
    uint64_t value;
    std::memcpy(&value, base + rva, 8);
    value += delta;
    std::memcpy(base + rva, &value, 8);
  }

  RealImage image;
  image.path_ = path;
  image.base_ = address;
  image.rva_base_ = address;
  image.size_ = pe->view.size();
  image.entry_ = address + pe->entry;
  for (const auto& [rva, size] : pe->code) {
    image.code_.emplace_back(address + rva, size);
  }
  return image;
}

RealImage RealImage::FindInVolume(std::span<const uint8_t> volume, uint64_t flash_base,
                                  const std::string& name, const std::string& path) {
  pi::VolumeReadResult read = pi::ReadVolume(volume);
  if (!read.error.empty()) {
    throw RealImageError(path + ": " + read.error);
  }
  const pi::VolumeFile* file = read.volume.FileNamed(name);
  if (file == nullptr) {
    throw RealImageError(path + ": no file named " + name);
  }
  const pi::VolumeSection* te = file->Section(pi::kSectionTe);
  if (te == nullptr) {
    throw RealImageError(path + ": " + name + " has no TE image section");
  }
  pi::TeImageHeader header;
  if (te->data.size() < sizeof(header)) {
    throw RealImageError(path + ": " + name + "'s TE section is shorter than a TE header");
  }
  std::memcpy(&header, te->data.data(), sizeof(header));
  if (header.Signature != pi::kTeSignature || header.Machine != pecoff::kMachineI386) {
    throw RealImageError(path + ": " + name + " is not an IA32 TE image");
  }
  // In a TE image the stripped PE headers are replaced by the TE header, so the image's base
  // lies StrippedSize - sizeof(header) bytes before the header. Executing in place, that base
  // must be where the header sits in flash.
  const uint64_t header_address = flash_base + te->offset;
  const uint64_t base = header_address + sizeof(header) - header.StrippedSize;
  if (header.ImageBase != base) {
    throw RealImageError(fmt::format("{}: {}'s TE image is based at 0x{:X}, but its header sits "
                                     "at 0x{:X} in flash, which puts the base at 0x{:X}",
                                     path, name, header.ImageBase, header_address, base));
  }
  const uint64_t end = header_address + te->data.size();
  const uint64_t entry = base + header.AddressOfEntryPoint;
  if (entry < header_address + sizeof(header) || entry >= end) {
    throw RealImageError(
        fmt::format("{}: {}'s entry point 0x{:X} lies outside its TE image", path, name, entry));
  }

  RealImage image;
  image.path_ = path;
  image.base_ = header_address;
  image.rva_base_ = base;
  image.size_ = te->data.size();
  image.entry_ = entry;
  image.file_handle_ = flash_base + file->offset;
  // The section table follows the TE header. Running in place, each section must sit in flash
  // exactly where it runs: its file offset equals its RVA.
  const size_t table = sizeof(header);
  for (unsigned i = 0; i < header.NumberOfSections; ++i) {
    const size_t at = table + i * pecoff::kSectionHeaderSize;
    if (at + pecoff::kSectionHeaderSize > te->data.size()) {
      throw RealImageError(path + ": " + name + "'s TE section table runs past the image");
    }
    const uint8_t* s = te->data.data() + at;
    const uint32_t virtual_size = Read32(s + pecoff::kShVirtualSize);
    const uint32_t rva = Read32(s + pecoff::kShVirtualAddress);
    const uint32_t raw = Read32(s + pecoff::kShPointerToRawData);
    const uint32_t characteristics = Read32(s + pecoff::kShCharacteristics);
    const uint64_t start = base + rva;
    if (rva != raw || start < header_address || start + virtual_size > end) {
      throw RealImageError(
          fmt::format("{}: {}'s section {} is not laid out to run in place", path, name, i));
    }
    if (Executable(characteristics)) {
      image.code_.emplace_back(start, virtual_size);
    }
  }
  return image;
}

} // namespace sim
