// The image loader of both back-ends: host images are found as <image_dir>/<name>.so; real images
// as <firmware_dir>/X64/<name>.efi, and the PEI module in <firmware_dir>/platform-modules.fv,
// which the real back-end maps read-only at its flash address. A DXE or SMM driver gets a handle
// with its loaded-image protocol and file path; a PEI module executes in place.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/base/arena.h"
#include "sim/base/trace.h"
#include "sim/cpu/call_outcome.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/module_image.h"
#include "sim/firmware/handle_database.h"
#include "sim/firmware/image_kind.h"
#include "sim/hw/hardware.h"
#include "uefi/uefi.h"

namespace sim {

struct LoadedImage {
  std::string name; // "LanSleepSmm"
  ImageKind kind = ImageKind::kDxeDriver;
  bool smram = false; // the copy the SMM core loaded into SMRAM
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* file_path = nullptr;
  std::unique_ptr<ModuleImage> image;
  std::string companion; // a real image's debug companion, when one beside it belongs to it
  bool entry_ran = false;
  EFI_STATUS entry_status = EFI_SUCCESS; // EFI_ABORTED when the entry faulted or hung
  CallOutcome entry_outcome;             // how the entry ended, with its instruction count
  uint64_t entry_start_ns = 0;
  uint64_t entry_end_ns = 0;
  size_t entry_first_event = 0; // trace range of the entry
  size_t entry_last_event = 0;

  std::string label; // "LanSleepSmm" or "LanSleepSmm (SMRAM)"

  const std::string& Label() const { return label; }
};

class ImageLoader {
public:
  ImageLoader(Arena& arena, Trace& trace, Hardware& hw, HandleDatabase& handles)
      : arena_(arena), trace_(trace), hw_(hw), handles_(handles) {}

  void SetImageDirectory(std::string dir) { image_dir_ = std::move(dir); }
  const std::string& ImageDirectory() const { return image_dir_; }
  bool ImageExists(const std::string& name) const;
  // Makes the CPU the real images run on and maps the firmware volume into flash. Throws
  // RealImageError when the volume is missing, FirmwareVolumeError when it is unfit.
  Cpu& UseRealImages(const std::string& firmware_dir, uint64_t flash_base);
  Backend backend() const { return backend_; }
  const std::string& FirmwareDirectory() const { return firmware_dir_; }
  Cpu* cpu() const { return cpu_.get(); }

  // Loads a fresh copy of an image; a driver's loaded-image protocol points at `system_table`.
  LoadedImage& Load(const std::string& name, ImageKind kind, bool smram,
                    EFI_SYSTEM_TABLE* system_table);
  const std::vector<std::unique_ptr<LoadedImage>>& Images() const { return images_; }
  // The latest copy of that name, or null.
  LoadedImage* FindImage(const std::string& name, bool smram) const;
  // The latest image whose range holds the address, or null.
  const LoadedImage* ImageAt(uint64_t address) const;
  // Whether the range lies in a copy loaded into SMRAM (host back-end: the loader places them).
  bool InSmramCopy(uint64_t address, uint64_t size) const;

  // The image whose code is running now (entry point or a call the board made into it).
  const LoadedImage* RunningImage() const { return running_.empty() ? nullptr : running_.back(); }
  void EnterImage(LoadedImage& image) { running_.push_back(&image); }
  void LeaveImage() { running_.pop_back(); }

private:
  EFI_DEVICE_PATH_PROTOCOL* MakeFilePath(const std::string& name);

  Arena& arena_;
  Trace& trace_;
  Hardware& hw_;
  HandleDatabase& handles_;
  std::string image_dir_;
  Backend backend_ = Backend::kHost;
  std::string firmware_dir_;
  std::unique_ptr<Cpu> cpu_;
  std::vector<uint8_t> volume_;        // the firmware volume in flash, real back-end
  std::set<std::string> volume_files_; // the names of the volume's files
  uint64_t flash_base_ = 0;
  std::set<std::string> flash_code_; // PEI modules whose code the CPU knows
  std::vector<std::unique_ptr<LoadedImage>> images_;
  std::vector<LoadedImage*> running_;
};

} // namespace sim
