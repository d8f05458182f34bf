// Reads a PI firmware volume (FFSv2) as it sits in flash: its header, the FFS files in order and
// each file's leaf sections. The reader checks every length against the bytes it was given and
// never reads past them; it does not check checksums (the packaging tests do that with an
// independent parser).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pi/pi_layout.h"

namespace pi {

struct VolumeSection {
  uint8_t type = 0;
  uint64_t offset = 0; // of the section's data, from the start of the volume
  std::span<const uint8_t> data;
};

struct VolumeFile {
  EFI_GUID name{};
  uint8_t type = 0;
  uint64_t offset = 0; // of the file header, from the start of the volume
  std::vector<VolumeSection> sections;
  std::string userInterface; // the USER_INTERFACE section's name, empty without one

  // The first section of `type`, or nullptr.
  const VolumeSection* Section(uint8_t type) const;
};

struct Volume {
  uint64_t length = 0;
  std::vector<VolumeFile> files; // pad files left out

  // The file whose USER_INTERFACE section names it `name`, or nullptr.
  const VolumeFile* FileNamed(const std::string& name) const;
};

struct VolumeReadResult {
  Volume volume;
  std::string error; // why the bytes are not a readable volume; empty when they are
};

VolumeReadResult ReadVolume(std::span<const uint8_t> bytes);

} // namespace pi
