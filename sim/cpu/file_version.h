// Which version of a file is on disk: its path, inode, size and modification time. A cache of
// what a file holds, keyed by it, reads the file again only when the file changed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace sim {

using FileVersion = std::tuple<std::string, ino_t, off_t, int64_t>;

// The version of the regular file at `path`; nothing when there is no regular file there.
inline std::optional<FileVersion> VersionOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileVersion{path, st.st_ino, st.st_size,
                     int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

} // namespace sim
