// Real images, as the CPU back-end runs them.
//
// An x64 PE image (a DXE or SMM driver) is loaded the way a firmware core's loader does it:
// headers and sections laid out at a fresh arena address and the base relocations applied. An
// image with imports, or with a relocation type other than ABSOLUTE and DIR64, is refused. Each
// load is a fresh copy that shares nothing with an earlier one.
//
// The IA32 PEI module is not loaded at all: it executes in place, as its TE image sits in the
// firmware volume mapped at its flash address. Finding it checks that the TE image was rebased
// to the address it sits at.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/cpu/module_image.h"

namespace sim {

class Arena;
struct PreparedPe;

// An image the CPU back-end cannot run; the message says why.
class RealImageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A firmware volume that is there but cannot be one: not a regular file, too long for flash, or
// damaged; the message says which file and why.
class FirmwareVolumeError : public RealImageError {
public:
  using RealImageError::RealImageError;
};

class RealImage final : public ModuleImage {
public:
  // Loads the x64 PE image file at `path` into the arena, or into its SMRAM for the copy the SMM
  // core loads: a fresh, relocated copy each time. The file is read and checked once per process
  // (and again when it changes on disk).
  static RealImage LoadPe(Arena& arena, const std::string& path, bool smram = false);
  // The same from an image file's bytes, checked anew each time; `name` names it in errors.
  static RealImage LoadPeBytes(Arena& arena, std::vector<uint8_t> file, const std::string& name,
                               bool smram = false);
  // The PEI module named `name` (its USER_INTERFACE name) in the firmware volume whose bytes
  // `volume` are mapped at `flash_base`.
  static RealImage FindInVolume(std::span<const uint8_t> volume, uint64_t flash_base,
                                const std::string& name, const std::string& path);

  Backend Kind() const override { return Backend::kReal; }
  uint64_t Entry() const override { return entry_; }
  uint64_t Base() const override { return base_; }
  // Where RVA 0 lies: the base for a PE image, and for a TE image the base its stripped headers
  // would have had.
  uint64_t RvaBase() const override { return rva_base_; }
  uint64_t Size() const override { return size_; }
  const std::string& Path() const override { return path_; }
  // The FFS file header's address, which the PEI core hands a PEIM as its file handle.
  uint64_t FileHandle() const { return file_handle_; }
  // The executable sections, as (address, length).
  const std::vector<std::pair<uint64_t, uint64_t>>& Code() const { return code_; }

private:
  // A fresh copy of a prepared image in the arena, or in its SMRAM, moved to where it landed.
  static RealImage Place(Arena& arena, const PreparedPe& pe, const std::string& path, bool smram);

  std::string path_;
  uint64_t base_ = 0;
  uint64_t rva_base_ = 0;
  uint64_t size_ = 0;
  uint64_t entry_ = 0;
  uint64_t file_handle_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> code_;
};

} // namespace sim
