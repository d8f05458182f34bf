/*
 * Moves whole files between disk and memory and reports failures by throwing. Reading checks the
 * kind of file before loading it, and text output goes through the byte writer, so folder creation
 * and error reporting are shared. No state is kept between calls.
 */
#include "files.h"

#include <fmt/core.h>

#include <fstream>
#include <system_error>

#include "error.h"
#include "pecoff/pe_image.h"

namespace fwpack {

void RequireRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec) {
    throw Error(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw Error(fmt::format("cannot read {}: not a regular file", path.string()));
  }
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  RequireRegularFile(path);
  std::optional<std::vector<uint8_t>> bytes = pecoff::ReadFile(path.string());
  if (!bytes) {
    throw Error(fmt::format("cannot read {}", path.string()));
  }
  return std::move(*bytes);
}

void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // A bare file name has no parent path, so there is no folder to create and the step is skipped.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      throw Error(fmt::format("cannot create the folder {}: {}", path.parent_path().string(),
                              ec.message()));
    }
  }
  // Binary mode keeps the bytes as given; text mode on Windows would write a 0x0A byte as two.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw Error(fmt::format("cannot write {}", path.string()));
  }
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  WriteBytes(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

} // namespace fwpack
