/*
 * Derives the image directories from where the running executable lies, and falls back to the
 * compiled-in paths.
 */
#include "install_paths.h"

#include <system_error>

namespace boardsim {

namespace fs = std::filesystem;

ImageDirectories ImageDirectoriesFor(const fs::path& program, const ImageDirectories& built) {
  // The program's directory is resolved, so taking "bin/.." off lexically is exact.
  const fs::path bin = program.parent_path();
  // The macro must hold a relative path: operator/ would drop `bin` for an absolute one.
  const fs::path firmware = (bin / PLATFORM_INSTALLED_FIRMWARE_DIR).lexically_normal();
  std::error_code error;
  // With `error` passed, a failed lookup yields false instead of throwing. The host directory is
  // returned unchecked.
  if (!fs::is_directory(firmware, error)) {
    return built;
  }
  return {(bin / PLATFORM_INSTALLED_HOST_IMAGE_DIR).lexically_normal().string(), firmware.string()};
}

ImageDirectories DefaultImageDirectories() {
  const ImageDirectories built{PLATFORM_HOST_IMAGE_DIR, PLATFORM_FIRMWARE_DIR};
  std::error_code error;
  const fs::path program = fs::canonical("/proc/self/exe", error);
  if (error) {
    return built;
  }
  return ImageDirectoriesFor(program, built);
}

} // namespace boardsim
