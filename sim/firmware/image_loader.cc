/*
 * Finds, loads and registers module images for either back-end and answers which image an address
 * belongs to. The loader starts on the host back-end; UseRealImages checks and maps the firmware
 * volume, then switches it over, and must come before the first Load of a real image. Load picks
 * the image form by back-end and kind, gives drivers a handle with their protocols, and appends
 * the result to the image list. Lookups by name or address scan that list backwards, so a reloaded
 * image hides its earlier copies.
 */
#include "sim/firmware/image_loader.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "pecoff/pe_image.h"
#include "pi/firmware_volume.h"
#include "sim/base/names.h"
#include "sim/cpu/file_version.h"
#include "sim/cpu/host_image.h"
#include "sim/cpu/real_image.h"

namespace sim {
namespace {

// Whether `companion` is the debug companion of the image file at `image`: the same loadable
// sections with the same bytes. A companion left beside another image (a rebuilt or replaced
// .efi) would name the wrong source lines, so such a one is not used.
bool Matches(const std::string& companion, const std::string& image) {
  std::optional<std::vector<uint8_t>> a = pecoff::ReadFile(companion);
  std::optional<std::vector<uint8_t>> b = pecoff::ReadFile(image);
  if (!a || !b) {
    return false;
  }
  const pecoff::ParseResult debug = pecoff::ParseImage(std::move(*a));
  const pecoff::ParseResult shipped = pecoff::ParseImage(std::move(*b));
  // The companion may have extra sections after the shipped ones; they are not compared. Fewer
  // sections than the shipped image rule it out at once.
  if (!debug.image || !shipped.image ||
      debug.image->sections.size() < shipped.image->sections.size()) {
    return false;
  }
  for (size_t i = 0; i < shipped.image->sections.size(); ++i) {
    const pecoff::Section& s = shipped.image->sections[i];
    const pecoff::Section& d = debug.image->sections[i];
    if (s.virtualAddress != d.virtualAddress || s.sizeOfRawData != d.sizeOfRawData ||
        std::memcmp(shipped.image->file.data() + s.pointerToRawData,
                    debug.image->file.data() + d.pointerToRawData, s.sizeOfRawData) != 0) {
      return false;
    }
  }
  return true;
}

// The same, worked out once per version of the two files: images load again on every board.
bool CompanionOf(const std::string& companion, const std::string& image) {
  const std::optional<FileVersion> debug = VersionOf(companion);
  const std::optional<FileVersion> shipped = VersionOf(image);
  if (!debug || !shipped) {
    return false;
  }
  static std::mutex mutex;
  static auto* known = new std::map<std::pair<FileVersion, FileVersion>, bool>();
  const std::lock_guard lock(mutex);
  // The key holds both file versions, so a changed file gets a new entry and a fresh comparison.
  // The false stored here is only a placeholder until Matches has run, and the lock is held
  // meanwhile so that no other thread reads it early. A negative result is remembered too.
  auto [it, added] = known->emplace(std::pair{*debug, *shipped}, false);
  if (added) {
    it->second = Matches(companion, image);
  }
  return it->second;
}

} // namespace

bool ImageLoader::ImageExists(const std::string& name) const {
  if (backend_ == Backend::kReal) {
    // On the real back-end a name counts when it is either an .efi file on disk or a file in the
    // volume, whose names UseRealImages collected.
    return std::filesystem::exists(firmware_dir_ + "/X64/" + name + ".efi") ||
           volume_files_.count(name) != 0;
  }
  return std::filesystem::exists(image_dir_ + "/" + name + ".so");
}

Cpu& ImageLoader::UseRealImages(const std::string& firmware_dir, uint64_t flash_base) {
  const std::string volume_path = firmware_dir + "/platform-modules.fv";
  // A volume that is not there leaves the real images missing; one that is there must be a
  // regular file (a directory or a FIFO would be read wrongly or forever), fit the flash from
  // its base up to 4 GiB, and read as a volume to its end.
  struct stat st {};
  if (stat(volume_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      throw RealImageError("cannot read the firmware volume " + volume_path);
    }
    throw FirmwareVolumeError(
        fmt::format("cannot read the firmware volume {}: {}", volume_path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw FirmwareVolumeError(
        fmt::format("cannot read the firmware volume {}: {}", volume_path,
                    S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file"));
  }
  // The room from the flash base up to 4 GiB: a base of 0xFF000000 leaves 0x1000000 bytes, or 16
  // MiB. The size is compared before the file is read, so an oversized one is never brought into
  // memory.
  const uint64_t flash_bytes = (uint64_t{1} << 32) - flash_base;
  if (static_cast<uint64_t>(st.st_size) > flash_bytes) {
    throw FirmwareVolumeError(
        fmt::format("cannot read the firmware volume {}: it is {} bytes long, more than the {} "
                    "bytes a volume in flash may have",
                    volume_path, st.st_size, flash_bytes));
  }
  std::optional<std::vector<uint8_t>> volume = pecoff::ReadFile(volume_path);
  // An empty volume is reported with the same error type as a missing one, not as a damaged one.
  if (!volume || volume->empty()) {
    throw RealImageError("cannot read the firmware volume " + volume_path);
  }
  pi::VolumeReadResult read = pi::ReadVolume(*volume);
  if (!read.error.empty()) {
    throw FirmwareVolumeError(
        fmt::format("the firmware volume {} is damaged: {}", volume_path, read.error));
  }
  // The loader's own state changes only from here on, so a volume refused above leaves it as it
  // was. The flash must be mapped before the bytes move into volume_, because the local vector is
  // empty afterwards.
  cpu_ = std::make_unique<Cpu>(trace_, hw_.ports, hw_.mmio);
  cpu_->MapFlash(flash_base, *volume);
  volume_ = std::move(*volume);
  for (const pi::VolumeFile& file : read.volume.files) {
    volume_files_.insert(file.userInterface);
  }
  flash_base_ = flash_base;
  firmware_dir_ = firmware_dir;
  backend_ = Backend::kReal;
  return *cpu_;
}

EFI_DEVICE_PATH_PROTOCOL* ImageLoader::MakeFilePath(const std::string& name) {
  // A media file-path node with the image file's name, then the end node.
  const std::u16string file = Utf8ToWide(name + ".efi");
  // Four header bytes, then two bytes for each character and for the terminator. "LanSleepSmm.efi"
  // has 15 characters, so the node takes 4 + 16 * 2 = 36 bytes, and 40 are allocated to fit the
  // end node.
  const size_t node_size = 4 + (file.size() + 1) * 2;
  auto* bytes = static_cast<uint8_t*>(arena_.Allocate(node_size + 4, 8));
  bytes[0] = MEDIA_DEVICE_PATH;
  bytes[1] = MEDIA_FILEPATH_DP;
  // The node length is stored low byte first in two single bytes; for 36 they are 0x24 and 0.
  bytes[2] = static_cast<uint8_t>(node_size & 0xFF);
  bytes[3] = static_cast<uint8_t>(node_size >> 8);
  std::memcpy(bytes + 4, file.data(), file.size() * 2);
  uint8_t* end = bytes + node_size;
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end[2] = 4;
  end[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes);
}

LoadedImage& ImageLoader::Load(const std::string& name, ImageKind kind, bool smram,
                               EFI_SYSTEM_TABLE* system_table) {
  auto image = std::make_unique<LoadedImage>();
  image->name = name;
  image->kind = kind;
  image->smram = smram;
  image->label = smram ? name + " (SMRAM)" : name;
  if (backend_ == Backend::kHost) {
    image->image = std::make_unique<HostImage>(image_dir_ + "/" + name + ".so");
  } else if (kind == ImageKind::kPeim) {
    // Executes in place from flash: nothing is loaded, and every run finds the same bytes.
    auto real = std::make_unique<RealImage>(RealImage::FindInVolume(
        volume_, flash_base_, name, firmware_dir_ + "/platform-modules.fv"));
    // Its companion is not compared with the image: the flash holds the TE image fwpack made.
    image->companion = firmware_dir_ + "/IA32/" + name + ".debug.efi";
    if (!VersionOf(image->companion)) {
      image->companion.clear();
    }
    // A PEI module stays at one flash address however often it is loaded, so its code is given to
    // the CPU only the first time.
    if (flash_code_.insert(name).second) {
      cpu_->AddCode(CpuMode::kIa32, real->Base(), real->Size(), name, real->Code(), real->RvaBase(),
                    image->companion);
    }
    image->image = std::move(real);
  } else {
    auto real = std::make_unique<RealImage>(
        RealImage::LoadPe(arena_, firmware_dir_ + "/X64/" + name + ".efi", smram));
    image->companion = firmware_dir_ + "/X64/" + name + ".debug.efi";
    if (!CompanionOf(image->companion, real->Path())) {
      image->companion.clear();
    }
    // Unlike flash code, this is registered on every load. It has to happen before the move below,
    // which leaves the local pointer null.
    cpu_->AddCode(CpuMode::kX64, real->Base(), real->Size(), image->Label(), real->Code(),
                  real->RvaBase(), image->companion);
    image->image = std::move(real);
  }
  // A PEI module skips this block, so its handle, file path and loaded-image protocol stay null.
  if (kind != ImageKind::kPeim) {
    image->handle = handles_.NewHandle();
    image->file_path = MakeFilePath(name);
    auto* li = arena_.New<EFI_LOADED_IMAGE_PROTOCOL>();
    li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    li->SystemTable = system_table;
    li->FilePath = image->file_path;
    li->ImageBase = reinterpret_cast<void*>(image->image->Base());
    li->ImageSize = image->image->Size();
    // SMRAM is tested first, so the SMRAM copy of an SMM driver reports 6 for code, while its copy
    // outside SMRAM reports 5.
    li->ImageCodeType = smram ? 6 : (kind == ImageKind::kSmmDriver ? 5 : 3);
    li->ImageDataType = smram ? 6 : (kind == ImageKind::kSmmDriver ? 6 : 4);
    image->loaded_image = li;
    // The handle already exists, so both calls add to it and do not make another.
    handles_.Install(&image->handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, li, "core");
    handles_.Install(&image->handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, image->file_path,
                     "core");
  }
  trace_.RecordText(TraceKind::kNote, "load image", image->Label());
  images_.push_back(std::move(image));
  // The list holds owning pointers, so this reference stays valid when later loads make the vector
  // grow.
  return *images_.back();
}

LoadedImage* ImageLoader::FindImage(const std::string& name, bool smram) const {
  for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
    if ((*it)->name == name && (*it)->smram == smram) {
      return it->get();
    }
  }
  return nullptr;
}

const LoadedImage* ImageLoader::ImageAt(uint64_t address) const {
  for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
    const uint64_t base = (*it)->image->Base();
    // Subtracting only after the base test keeps the difference from wrapping, and avoids a sum of
    // base and size that could overflow.
    if (address >= base && address - base < (*it)->image->Size()) {
      return it->get();
    }
  }
  return nullptr;
}

bool ImageLoader::InSmramCopy(uint64_t address, uint64_t size) const {
  if (backend_ != Backend::kHost) {
    return false;
  }
  for (const auto& image : images_) {
    const uint64_t base = image->image->Base();
    // The whole range must fit in one copy. With a base of 0x1000 and an image size of 0x200,
    // address 0x1180 leaves 0x80 bytes: a size of 0x80 passes and 0x81 does not.
    if (image->smram && address >= base && address - base < image->image->Size() &&
        size <= image->image->Size() - (address - base)) {
      return true;
    }
  }
  return false;
}

} // namespace sim
