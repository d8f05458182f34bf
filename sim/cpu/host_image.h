// A host image: a module compiled for Linux as a shared object whose one exported symbol is
// ModuleEntryPoint. Every load is a fresh copy with its own zeroed module state: the file is
// copied into an anonymous memory file and opened through that file's own path, because the
// dynamic loader hands back an already-loaded object when asked for the same path again.
#pragma once

#include <string>

#include "cpu/module_image.h"

namespace sim {

class HostImage final : public ModuleImage {
public:
  // Throws std::runtime_error when the file cannot be read or loaded.
  explicit HostImage(const std::string& path);
  ~HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  Backend Kind() const override { return Backend::kHost; }
  uint64_t Entry() const override { return reinterpret_cast<uint64_t>(entry_); }
  const std::string& Path() const override { return path_; }
  // Where the loader placed the image, for the loaded-image protocol.
  uint64_t Base() const override { return reinterpret_cast<uint64_t>(base_); }
  uint64_t Size() const override { return size_; }

private:
  std::string path_;
  int memfd_ = -1;
  void* handle_ = nullptr;
  void* entry_ = nullptr;
  void* base_ = nullptr;
  size_t size_ = 0;
};

} // namespace sim
