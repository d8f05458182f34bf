// Whole files in and out. Every failure, a path that is a directory included, is an Error that
// names the path and the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fwpack {

// Throws Error unless `path` names a regular file (or a link to one).
void RequireRegularFile(const std::filesystem::path& path);

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);

// Creates the folders above `path` as needed, then writes (replaces) the file.
void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
void WriteText(const std::filesystem::path& path, const std::string& text);

} // namespace fwpack
