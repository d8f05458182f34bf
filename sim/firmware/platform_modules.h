// The platform's modules as its firmware volume carries them, in volume order: each with its
// kind, the program of its dependency section and what its description says it installs. The
// table is written at build time from the modules' descriptions by the same compiler the
// packaging step uses, so these are the bytes in the FFS files.
#pragma once

#include <cstdint>
#include <span>

#include "sim/firmware/image_kind.h"
#include "uefi/base.h"

namespace sim {

struct NamedGuid {
  const char* name; // the C name a platform build uses: gBoardInfoPpiGuid
  EFI_GUID guid;
};

struct PlatformModule {
  const char* name;
  ImageKind kind;
  std::span<const uint8_t> depex;      // PUSH, AND, OR, NOT, TRUE, FALSE ... END
  std::span<const NamedGuid> produces; // protocols (drivers) or PPIs (the PEI module)
};

std::span<const PlatformModule> PlatformModules();

} // namespace sim
