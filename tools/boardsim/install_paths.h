// Where boardsim reads the images when no --image-dir is given. An installed boardsim finds them
// beside itself, in the directories the install rules put them in (cmake/InstallLayout.cmake),
// wherever the installed tree was unpacked or moved to; a boardsim run from its build tree reads
// the build tree's.
#pragma once

#include <filesystem>
#include <string>

namespace boardsim {

struct ImageDirectories {
  std::string host;     // the host images, <Name>.so
  std::string firmware; // the shipped images: X64/, IA32/ and platform-modules.fv
};

// The directories of the installed tree that `program` (a resolved path) belongs to, if its
// firmware directory is there; `built` otherwise.
ImageDirectories ImageDirectoriesFor(const std::filesystem::path& program,
                                     const ImageDirectories& built);

// The same for the running program (/proc/self/exe), with the build tree's directories as the
// fallback, also when the program's own file cannot be resolved.
ImageDirectories DefaultImageDirectories();

} // namespace boardsim
