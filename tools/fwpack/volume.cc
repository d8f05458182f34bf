/*
 * Packs modules into FFS files and lays those out in one firmware volume. MakeModule vets a
 * description and its image and compiles the dependency expression; BuildModuleFile relies on
 * those checks, above all on a nonzero power-of-two section alignment for a PEI module.
 * BuildVolume builds each file twice, because the file's place depends on its data alignment while
 * the TE image inside depends on the place: the first build supplies the alignment, the second the
 * bytes that are stored.
 */
#include "volume.h"

#include <fmt/core.h>

#include <bit>
#include <cstring>

#include "bytes.h"
#include "error.h"
#include "ffs.h"
#include "guidtext/guid_text.h"
#include "pi/pi_layout.h"
#include "te_image.h"

namespace fwpack {
using namespace pi; // the on-flash layouts
namespace {

// Version section build number of this delivery; a rebuilt delivery of the same modules keeps it.
constexpr uint16_t kBuildNumber = 0;

// Attributes of a memory-mapped flash volume: readable, writable by the flash driver, erased to
// all ones, and aligned as kVolumeAlignmentLog2 says.
constexpr uint32_t kVolumeAlignmentLog2 = 16; // 64 KiB
constexpr uint32_t kVolumeAttributes =
    kFvbReadDisabledCap | kFvbReadEnabledCap | kFvbReadStatus | kFvbWriteDisabledCap |
    kFvbWriteEnabledCap | kFvbWriteStatus | kFvbLockCap | kFvbLockStatus | kFvbStickyWrite |
    kFvbMemoryMapped | kFvbErasePolarity | kFvbReadLockCap | kFvbReadLockStatus | kFvbWriteLockCap |
    kFvbWriteLockStatus | (kVolumeAlignmentLog2 << kFvbAlignmentShift);
// The alignment field holds the exponent, 16 << 16 = 0x00100000; the check also proves that no
// flag ORed in above spills into that field.
static_assert((kVolumeAttributes & kFvbAlignmentMask) == 0x00100000);

void CheckImage(const std::string& name, ModuleKind kind, const pecoff::Image& pe) {
  const uint16_t machine = kind == ModuleKind::Peim ? pecoff::kMachineI386 : pecoff::kMachineAmd64;
  const uint16_t subsystem = kind == ModuleKind::SmmDriver ? pecoff::kSubsystemRuntimeDriver
                                                           : pecoff::kSubsystemBootServiceDriver;
  if (pe.machine != machine) {
    throw Error(fmt::format("{}: machine {:#x}, expected {:#x}", name, pe.machine, machine));
  }
  if (pe.subsystem != subsystem) {
    throw Error(fmt::format("{}: subsystem {}, expected {}", name, pe.subsystem, subsystem));
  }
  if (pe.SectionAt(pe.addressOfEntryPoint) == nullptr) {
    throw Error(fmt::format("{}: entry point RVA {:#x} lies in none of the image's sections", name,
                            pe.addressOfEntryPoint));
  }
  // The PEI module's TE image base keeps the section alignment, which its file data alignment
  // must cover (BuildModuleFile).
  constexpr uint32_t kLargestDataAlignment = std::end(kFfsDataAlignments)[-1];
  // has_single_bit is false for 0, so this also keeps BuildModuleFile from taking a remainder by a
  // zero alignment.
  if (kind == ModuleKind::Peim &&
      (!std::has_single_bit(pe.sectionAlignment) || pe.sectionAlignment > kLargestDataAlignment)) {
    throw Error(fmt::format("{}: section alignment {:#x} is not a power of two up to {:#x}", name,
                            pe.sectionAlignment, kLargestDataAlignment));
  }
}

// A byte comparison is enough because the GUID's fields leave no padding between them.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

} // namespace

pecoff::Image ParsePe(std::vector<uint8_t> bytes) {
  pecoff::ParseResult parsed = pecoff::ParseImage(std::move(bytes));
  if (!parsed.image) {
    throw Error("not a well-formed PE image: " + parsed.error);
  }
  return std::move(*parsed.image);
}

const char* ModuleType(ModuleKind kind) {
  switch (kind) {
  case ModuleKind::Peim:
    return "PEIM";
  case ModuleKind::DxeDriver:
    return "DXE_DRIVER";
  case ModuleKind::SmmDriver:
    return "DXE_SMM_DRIVER";
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case; only a value
  // outside the enum gets here.
  return "";
}

Module MakeModule(std::string name, ModuleKind kind, SourceInf inf, pecoff::Image image) {
  if (inf.baseName != name) {
    throw Error(fmt::format("{}: the module description names {}", name, inf.baseName));
  }
  // The as-built description repeats MODULE_TYPE for the build that consumes the delivery: it
  // must be the type the module is packed as.
  if (inf.moduleType != ModuleType(kind)) {
    throw Error(fmt::format("{}: MODULE_TYPE {} in {}, but the module is packed as {}", name,
                            inf.moduleType, inf.path.string(), ModuleType(kind)));
  }
  CheckImage(name, kind, image);
  Depex depex;
  // CompileDepex sees just the expression, so its error is rethrown with the path of the
  // description it came from.
  try {
    depex = CompileDepex(inf.depex, kind == ModuleKind::Peim ? DepexPhase::Pei : DepexPhase::Dxe);
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", inf.path.string(), e.what()));
  }
  return Module{std::move(name), kind, std::move(inf), std::move(image), std::move(depex)};
}

// The dependency section goes in first, so its length shifts where the image lands. The gap before
// a TE image is worked out from offsets within the file, never from dataAddress, which is what
// lets BuildVolume learn the alignment from a build at a provisional address.
ModuleFile BuildModuleFile(const Module& module, uint64_t dataAddress) {
  ModuleFile out;
  SectionStream sections;
  const bool pei = module.kind == ModuleKind::Peim;
  sections.Add(MakeSection(pei ? kSectionPeiDepex : kSectionDxeDepex, module.depex.program));

  if (pei) {
    // The TE image executes where it lies: its image base (the TE header's address less the
    // header bytes it replaced) must keep the PE's section alignment, and the file data is
    // aligned at least that much so the in-file offset alone decides it. A raw section before
    // the TE section moves the TE header to the right offset.
    const uint32_t alignment = module.image.sectionAlignment;
    // Turns the attribute bits back into a table index, giving the alignment that the file header
    // can actually express, which may be larger than the section alignment.
    out.dataAlignment =
        kFfsDataAlignments[DataAlignmentAttribute(alignment) >> kFfsAttribDataAlignmentShift];
    // The image base is the TE header's address less the shift, so it is aligned when header and
    // shift leave the same remainder. With alignment 0x20, shift 0x150 and a header due at 0x1C,
    // wanted is 0x10 and the gap 0x14: the header moves to 0x30, which also leaves 0x10.
    const uint64_t wanted = static_cast<uint64_t>(TeHeaderShift(module.image)) % alignment;
    const uint64_t teHeader = sections.NextOffset() + sizeof(CommonSectionHeader);
    uint64_t gap = (wanted + alignment - teHeader % alignment) % alignment;
    // A raw section cannot be shorter than its own header; a whole extra alignment step makes room
    // and leaves the remainder unchanged.
    if (gap != 0 && gap < sizeof(CommonSectionHeader)) {
      gap += alignment;
    }
    if (gap % kSectionAlignment != 0) {
      throw Error(fmt::format("{}: the TE header cannot be placed {}-byte aligned", module.name,
                              alignment));
    }
    if (gap != 0) {
      const std::vector<uint8_t> filler(gap - sizeof(CommonSectionHeader), 0);
      sections.Add(MakeSection(kSectionRaw, filler));
    }
    const uint64_t teAt = sections.NextOffset() + sizeof(CommonSectionHeader);
    TeImage te;
    try {
      te = MakeTeImage(module.image, dataAddress + teAt);
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", module.name, e.what()));
    }
    sections.Add(MakeSection(kSectionTe, te.bytes));
    out.image = te.bytes;
    out.teImageBase = te.imageBase;
    out.teEntryPointRva = te.entryPointRva;
    out.imageAddress = dataAddress + teAt;
  } else {
    out.image = module.image.file;
    sections.Add(MakeSection(kSectionPe32, module.image.file));
  }
  sections.Add(MakeUserInterfaceSection(module.name));
  sections.Add(MakeVersionSection(kBuildNumber, module.inf.versionString));

  const uint8_t alignmentBits = pei ? DataAlignmentAttribute(out.dataAlignment) : 0;
  out.bytes = MakeFfsFile(module.inf.fileGuid, pei ? kFileTypePeim : kFileTypeDriver, alignmentBits,
                          sections.Data());
  return out;
}

Volume BuildVolume(const VolumePlacement& placement, const std::vector<Module>& modules) {
  // The two block map entries are the single run of equal blocks and the zero entry that ends the
  // map.
  constexpr uint16_t kHeaderLength = sizeof(FirmwareVolumeHeader) + 2 * sizeof(FvBlockMapEntry);
  if (placement.blockSize == 0 || placement.size % placement.blockSize != 0) {
    throw Error(fmt::format("volume size {:#x} is not a whole number of {:#x}-byte blocks",
                            placement.size, placement.blockSize));
  }
  if (placement.size < kHeaderLength) {
    throw Error(fmt::format("volume size {:#x} is smaller than the {}-byte volume header",
                            placement.size, kHeaderLength));
  }
  // File positions below are aligned as offsets from the volume start; with such a base, data
  // alignments up to 64 KiB hold for the flash addresses too.
  if (placement.base % (uint64_t{1} << kVolumeAlignmentLog2) != 0) {
    throw Error(fmt::format("volume base {:#x} is not 64 KiB aligned", placement.base));
  }
  // The size is below 4 GiB, so the subtraction cannot wrap.
  if (placement.base > (uint64_t{1} << 32) - placement.size) {
    throw Error(fmt::format("volume at {:#x} of {:#x} bytes runs past 4 GiB", placement.base,
                            placement.size));
  }
  for (size_t i = 0; i < modules.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameGuid(modules[i].inf.fileGuid, modules[j].inf.fileGuid)) {
        throw Error(fmt::format("{} and {} have the same file GUID {}: file names must be unique "
                                "in a volume",
                                modules[j].name, modules[i].name,
                                guidtext::RegistryString(modules[i].inf.fileGuid)));
      }
    }
  }

  Volume volume;
  volume.bytes.assign(placement.size, kErasedByte);
  const std::span<uint8_t> fv(volume.bytes);

  FirmwareVolumeHeader header = {};
  header.FileSystemGuid = kFirmwareFileSystem2Guid;
  header.FvLength = placement.size;
  header.Signature = kFvSignature;
  header.Attributes = kVolumeAttributes;
  header.HeaderLength = kHeaderLength;
  header.Revision = kFvRevision;
  std::vector<uint8_t> headerBytes;
  AppendStruct(headerBytes, header);
  AppendStruct(headerBytes,
               FvBlockMapEntry{placement.size / placement.blockSize, placement.blockSize});
  AppendStruct(headerBytes, FvBlockMapEntry{0, 0});
  // The header's 16-bit words must add up to zero modulo 0x10000. Checksum is still 0 while the
  // sum is taken, so it can be patched in afterwards: a sum of 0x1234 stores 0xEDCC, and a sum of
  // 0 stores 0.
  uint16_t sum = 0;
  for (size_t i = 0; i < headerBytes.size(); i += 2) {
    sum = static_cast<uint16_t>(sum + ReadU16(headerBytes, i));
  }
  WriteLe(headerBytes, offsetof(FirmwareVolumeHeader, Checksum), 2,
          static_cast<uint16_t>(0x10000 - sum));
  std::copy(headerBytes.begin(), headerBytes.end(), fv.begin());

  uint64_t next = header.HeaderLength;
  auto put = [&](uint64_t at, const std::vector<uint8_t>& bytes, const std::string& what) {
    if (at + bytes.size() > placement.size) {
      throw Error(fmt::format("{} does not fit the {:#x}-byte volume", what, placement.size));
    }
    std::copy(bytes.begin(), bytes.end(), fv.begin() + static_cast<ptrdiff_t>(at));
  };
  for (const Module& module : modules) {
    const ModuleFile probe = BuildModuleFile(module, placement.base);
    // The first 8-byte aligned header position whose data is aligned as asked, leaving either no
    // gap or one that a pad file fills.
    uint64_t at = next;
    // With a 24-byte file header, next = 0x58 and 128-byte alignment, 0x68 would put the data at
    // 0x80 but leave a 0x10-byte gap, too small for a pad file's header. The search goes on to
    // 0xE8, with data at 0x100 and a 0x90-byte pad file.
    while ((at + sizeof(FfsFileHeader)) % probe.dataAlignment != 0 ||
           (at != next && at - next < sizeof(FfsFileHeader))) {
      at += kFfsFileAlignment;
    }
    if (at != next) {
      put(next, MakePadFile(at - next), "a pad file");
    }
    PlacedModule placed{module.name, static_cast<uint32_t>(at),
                        BuildModuleFile(module, placement.base + at + sizeof(FfsFileHeader))};
    put(at, placed.file.bytes, module.name);
    // Bytes skipped by this rounding stay erased and are not counted in usedBytes, which remains 0
    // when there are no modules.
    next = AlignUp(at + placed.file.bytes.size(), kFfsFileAlignment);
    volume.usedBytes = static_cast<uint32_t>(at + placed.file.bytes.size());
    volume.modules.push_back(std::move(placed));
  }
  return volume;
}

} // namespace fwpack
