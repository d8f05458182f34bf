// A host image: a module compiled for Linux as a shared object whose one exported symbol is
// ModuleEntryPoint. Every load is a fresh copy with its own zeroed module state: the file is
// copied into an anonymous memory file and opened through that file's own path, because the
// dynamic loader hands back an already-loaded object when asked for the same path again.
#pragma once

#include <string>

namespace sim {

class HostImage {
public:
  // Throws std::runtime_error when the file cannot be read or loaded.
  explicit HostImage(const std::string& path);
  ~HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  void* Entry() const { return entry_; }
  const std::string& Path() const { return path_; }
  // Where the loader placed the image, for the loaded-image protocol.
  void* Base() const { return base_; }
  size_t Size() const { return size_; }

private:
  std::string path_;
  int memfd_ = -1;
  void* handle_ = nullptr;
  void* entry_ = nullptr;
  void* base_ = nullptr;
  size_t size_ = 0;
};

} // namespace sim
