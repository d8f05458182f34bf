// A host image: a module compiled for Linux as a shared object whose one exported symbol is
// ModuleEntryPoint. Every load is a copy of its own with the module state it has at load time,
// and two loads at once are two copies that share nothing. The file is read once per process;
// copies are opened once and reused, each reuse restoring the copy's writable data to what the
// dynamic loader left, so a loop of boards does not pay for the loader.
#pragma once

#include <string>

#include "sim/cpu/module_image.h"

namespace sim {

class PortBus;

// The host images' port seam (HostPortIn/HostPortOut, resolved against the program that loads
// them): their port instructions reach the bound board's port bus as direct processor accesses,
// as the real images' IN and OUT instructions do on the CPU emulator. One board runs at a time:
// the binding made last is the live one, and ends with its owner.
class HostPortBinding {
public:
  explicit HostPortBinding(PortBus& ports);
  ~HostPortBinding();
  HostPortBinding(const HostPortBinding&) = delete;
  HostPortBinding& operator=(const HostPortBinding&) = delete;

private:
  PortBus& ports_;
};

class HostImage final : public ModuleImage {
public:
  // Throws std::runtime_error when the file cannot be read or loaded.
  explicit HostImage(const std::string& path);
  ~HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  Backend Kind() const override { return Backend::kHost; }
  uint64_t Entry() const override;
  const std::string& Path() const override { return path_; }
  // Where the loader placed the image, for the loaded-image protocol.
  uint64_t Base() const override;
  uint64_t Size() const override { return size_; }

  struct Copy;

private:
  std::string path_;
  Copy* copy_ = nullptr;
  size_t size_ = 0;
};

} // namespace sim
