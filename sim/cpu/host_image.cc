#include "cpu/host_image.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace sim {

HostImage::HostImage(const std::string& path) : path_(path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read host image " + path);
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  memfd_ = memfd_create("host-image", MFD_CLOEXEC);
  if (memfd_ < 0) {
    throw std::runtime_error("memfd_create failed for " + path);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(memfd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(memfd_);
      throw std::runtime_error("cannot copy host image " + path);
    }
    done += static_cast<size_t>(n);
  }
  size_ = bytes.size();

  const std::string own_path = "/proc/self/fd/" + std::to_string(memfd_);
  handle_ = dlopen(own_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const std::string error = dlerror();
    close(memfd_);
    throw std::runtime_error("cannot load host image " + path + ": " + error);
  }
  entry_ = dlsym(handle_, "ModuleEntryPoint");
  if (entry_ == nullptr) {
    dlclose(handle_);
    close(memfd_);
    throw std::runtime_error("host image " + path + " has no ModuleEntryPoint");
  }
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    base_ = reinterpret_cast<void*>(map->l_addr);
  }
}

HostImage::~HostImage() {
  dlclose(handle_);
  close(memfd_);
}

} // namespace sim
