// Where a fuzz target finds the images it runs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// Where a back-end's images are: the variable's directory when it is set (host images from another
// build of the same sources, such as one instrumented for coverage), else the build's own, else
// `beside` next to the target's executable (a fuzzing service copies the targets and the images
// into one folder).
inline std::string ImageDirectory(const char* variable, const char* built, const char* beside) {
  if (const char* dir = std::getenv(variable)) {
    return dir;
  }
  std::error_code error;
  if (std::filesystem::is_directory(built, error)) {
    return built;
  }
  return (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / beside).string();
}

} // namespace fuzz
