// The real-image loader under the fuzzer: a shipped x64 image with bytes of its headers and of
// its last section (where the base relocations live) changed as the input says, checked and laid
// out in a fresh arena. A damaged image must end as the loader's refusal (RealImageError) or as an
// image wholly inside the arena, never as a read or write outside what the file and the arena
// hold, an allocation the arena cannot give, or a hang.
//
// Input: one byte choosing the image, then patches of three bytes each: a little-endian offset
// into the patchable bytes (the headers, then the last section's raw data), and the byte to put
// there.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_directory.h"
#include "pecoff/pe_image.h"
#include "sim/base/arena.h"
#include "sim/cpu/real_image.h"

namespace {

constexpr std::array kImages = {"LanSleepSmm",  "CardReaderSmm", "CardReaderDxe",
                                "BatteryIdDxe", "KbcSetupDxe",   "DeviceFlagDxe"};

struct Pristine {
  std::vector<uint8_t> file;
  // File offsets the patches may reach, in patch order.
  std::vector<uint32_t> patchable;
};

Pristine Load(const std::string& path) {
  Pristine p;
  std::optional<std::vector<uint8_t>> file = pecoff::ReadFile(path);
  if (!file) {
    std::fprintf(stderr, "image_loader_fuzz: cannot read %s\n", path.c_str());
    std::abort();
  }
  p.file = *file;
  pecoff::ParseResult parsed = pecoff::ParseImage(*file);
  if (!parsed.image || parsed.image->sections.empty()) {
    std::fprintf(stderr, "image_loader_fuzz: %s is not a loadable image\n", path.c_str());
    std::abort();
  }
  const pecoff::Image& image = *parsed.image;
  for (uint32_t offset = 0; offset < image.sizeOfHeaders && offset < p.file.size(); ++offset) {
    p.patchable.push_back(offset);
  }
  const pecoff::Section& last = image.sections.back();
  for (uint32_t i = 0; i < last.sizeOfRawData; ++i) {
    p.patchable.push_back(last.pointerToRawData + i);
  }
  return p;
}

const std::vector<Pristine>& Images() {
  static const std::vector<Pristine> images = [] {
    const std::string dir =
        fuzz::ImageDirectory("FUZZ_FIRMWARE_DIR", PLATFORM_FIRMWARE_DIR, "firmware") + "/X64/";
    std::vector<Pristine> all;
    for (const char* name : kImages) {
      all.push_back(Load(dir + name + ".efi"));
    }
    return all;
  }();
  return images;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t which = input.ConsumeIntegralInRange<size_t>(0, kImages.size() - 1);
  const Pristine& pristine = Images()[which];
  std::vector<uint8_t> file = pristine.file;
  while (input.remaining_bytes() >= 3) {
    const uint16_t at = input.ConsumeIntegral<uint16_t>();
    const uint8_t value = input.ConsumeIntegral<uint8_t>();
    file[pristine.patchable[at % pristine.patchable.size()]] = value;
  }
  const bool smram = which < 2; // the SMM drivers' copies live in SMRAM
  sim::Arena arena;
  try {
    const sim::RealImage image =
        sim::RealImage::LoadPeBytes(arena, std::move(file), kImages[which], smram);
    if (!arena.Contains(reinterpret_cast<const void*>(image.Base()), image.Size()) ||
        image.Entry() < image.Base() || image.Entry() >= image.Base() + image.Size()) {
      std::fprintf(stderr,
                   "image_loader_fuzz: a loaded image or its entry lies outside the arena\n");
      std::abort();
    }
  } catch (const std::runtime_error&) {
    // Refused by the loader, or by the arena when the image asks for more than is left: the
    // outcome a damaged image must have, which the firmware core reports as a load error.
  }
  return 0;
}
