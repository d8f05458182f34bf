#include "sim/cpu/host_image.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "pecoff/pe_image.h"
#include "sim/cpu/file_version.h"
#include "sim/hw/port_bus.h"
#include "uefi/base.h"

namespace sim {
namespace {

// Bytes of a copy that the module may write: its data and bss as the loader left them, before
// any of its code ran.
struct WritableRange {
  uint8_t* at;
  std::vector<uint8_t> at_load;
};

// A copy of a module's data, redzones between its globals included: those belong to the module
// and the address sanitizer would stop an ordinary copy at them. Volatile stores, so that the
// loop does not become a call of the (checked) memcpy; eight bytes at a time where both sides
// allow it (a module's data is restored on every load of the module).
__attribute__((no_sanitize("address", "coverage"))) void
CopyModuleBytes(uint8_t* to, const uint8_t* from, size_t size) {
  size_t i = 0;
  if ((reinterpret_cast<uintptr_t>(to) ^ reinterpret_cast<uintptr_t>(from)) % 8 == 0) {
    for (; i < size && reinterpret_cast<uintptr_t>(to + i) % 8 != 0; ++i) {
      static_cast<volatile uint8_t*>(to)[i] = from[i];
    }
    for (; size - i >= 8; i += 8) {
      uint64_t word;
      __builtin_memcpy(&word, from + i, sizeof(word)); // one load
      *reinterpret_cast<volatile uint64_t*>(to + i) = word;
    }
  }
  for (; i < size; ++i) {
    static_cast<volatile uint8_t*>(to)[i] = from[i];
  }
}

} // namespace

// One dlopen'ed copy of an image file. It stays open for the life of the process and goes back to
// its pool when the image that held it is unloaded; the next load that takes it gets its writable
// data back as at load time, which is what a fresh copy would hold.
struct HostImage::Copy {
  int memfd = -1;
  void* handle = nullptr;
  void* entry = nullptr;
  void* base = nullptr;
  std::vector<WritableRange> writable;
  bool in_use = false;

  void Restore() {
    for (WritableRange& range : writable) {
      CopyModuleBytes(range.at, range.at_load.data(), range.at_load.size());
    }
  }
};

namespace {

struct ImageFile {
  std::vector<uint8_t> bytes;
  std::vector<std::unique_ptr<HostImage::Copy>> copies;
};

std::mutex g_pool_mutex;
std::map<FileVersion, ImageFile>& Pool() {
  static auto* pool = new std::map<FileVersion, ImageFile>(); // copies stay mapped until exit
  return *pool;
}

// The writable parts of the object loaded at `base` from `own_path`: its PF_W load segments
// without what the loader made read-only after relocation (GNU_RELRO).
std::vector<WritableRange> WritableRanges(uintptr_t base, const std::string& own_path) {
  struct Search {
    uintptr_t base;
    const char* name;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::pair<uintptr_t, uintptr_t> relro{0, 0};
    bool found = false;
  } search{base, own_path.c_str(), {}, {}, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->base || info->dlpi_name == nullptr ||
            std::strcmp(info->dlpi_name, s->name) != 0) {
          return 0;
        }
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) {
            s->ranges.emplace_back(start, start + ph.p_memsz);
          } else if (ph.p_type == PT_GNU_RELRO) {
            // The loader protects whole pages: from the page of the start to the page boundary
            // at or below the end.
            s->relro = {start & ~(page - 1), (start + ph.p_memsz) & ~(page - 1)};
          }
        }
        s->found = true;
        return 1;
      },
      &search);
  if (!search.found) {
    throw std::runtime_error("the loader does not list host image " + own_path);
  }
  std::vector<WritableRange> writable;
  const auto add = [&writable](uintptr_t from, uintptr_t to) {
    if (from < to) {
      auto* at = reinterpret_cast<uint8_t*>(from);
      std::vector<uint8_t> at_load(to - from);
      CopyModuleBytes(at_load.data(), at, at_load.size());
      writable.push_back({at, std::move(at_load)});
    }
  };
  const auto [relro_from, relro_to] = search.relro;
  for (const auto& [from, to] : search.ranges) {
    if (relro_from < relro_to && relro_from < to && from < relro_to) {
      add(from, std::min(to, relro_from));
      add(std::max(from, relro_to), to);
    } else {
      add(from, to);
    }
  }
  return writable;
}

// The loader maps a shared object's segments from the file and reads them later: a segment that
// lies past the file's end would fault (SIGBUS) in the middle of a run, so the file is checked
// first.
void CheckSharedObject(const std::string& path, const std::vector<uint8_t>& bytes) {
  const auto fail = [&path](const std::string& why) {
    throw std::runtime_error("cannot load host image " + path + ": " + why);
  };
  ElfW(Ehdr) header{};
  if (bytes.size() < sizeof(header)) {
    fail("shorter than an ELF header");
  }
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_DYN) {
    fail("not a 64-bit ELF shared object");
  }
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phoff > bytes.size() ||
      uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)) > bytes.size() - header.e_phoff) {
    fail("its program headers lie past the end of the file");
  }
  for (ElfW(Half) i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) ph{};
    std::memcpy(&ph, bytes.data() + header.e_phoff + i * sizeof(ph), sizeof(ph));
    if (ph.p_type == PT_LOAD &&
        (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset)) {
      fail("a segment lies past the end of the file (truncated?)");
    }
  }
}

// A new copy: the file's bytes in an anonymous memory file, opened through that file's own path,
// because the dynamic loader hands back an already-loaded object when asked for a path again.
std::unique_ptr<HostImage::Copy> OpenCopy(const std::string& path,
                                          const std::vector<uint8_t>& bytes) {
  auto copy = std::make_unique<HostImage::Copy>();
  copy->memfd = memfd_create("host-image", MFD_CLOEXEC);
  if (copy->memfd < 0) {
    throw std::runtime_error("memfd_create failed for " + path);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(copy->memfd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(copy->memfd);
      throw std::runtime_error("cannot copy host image " + path);
    }
    done += static_cast<size_t>(n);
  }
  const std::string own_path = "/proc/self/fd/" + std::to_string(copy->memfd);
  copy->handle = dlopen(own_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (copy->handle == nullptr) {
    const std::string error = dlerror();
    close(copy->memfd);
    throw std::runtime_error("cannot load host image " + path + ": " + error);
  }
  copy->entry = dlsym(copy->handle, "ModuleEntryPoint");
  link_map* map = nullptr;
  if (copy->entry == nullptr || dlinfo(copy->handle, RTLD_DI_LINKMAP, &map) != 0 ||
      map == nullptr) {
    dlclose(copy->handle);
    close(copy->memfd);
    throw std::runtime_error("host image " + path + " has no ModuleEntryPoint");
  }
  copy->base = reinterpret_cast<void*>(map->l_addr);
  copy->writable = WritableRanges(map->l_addr, map->l_name);
  return copy;
}

} // namespace

HostImage::HostImage(const std::string& path) : path_(path) {
  // A file rebuilt in place is a different image.
  const std::optional<FileVersion> key = VersionOf(path);
  if (!key) {
    throw std::runtime_error("cannot read host image " + path);
  }
  std::lock_guard lock(g_pool_mutex);
  ImageFile& file = Pool()[*key];
  if (file.bytes.empty()) {
    std::optional<std::vector<uint8_t>> bytes = pecoff::ReadFile(path);
    if (!bytes || bytes->empty()) {
      Pool().erase(*key);
      throw std::runtime_error("cannot read host image " + path);
    }
    try {
      CheckSharedObject(path, *bytes);
    } catch (...) {
      Pool().erase(*key);
      throw;
    }
    file.bytes = std::move(*bytes);
  }
  for (const std::unique_ptr<Copy>& c : file.copies) {
    if (!c->in_use) {
      copy_ = c.get();
      copy_->Restore();
      break;
    }
  }
  if (copy_ == nullptr) {
    file.copies.push_back(OpenCopy(path, file.bytes));
    copy_ = file.copies.back().get();
  }
  copy_->in_use = true;
  size_ = file.bytes.size();
}

HostImage::~HostImage() {
  std::lock_guard lock(g_pool_mutex);
  copy_->in_use = false;
}

uint64_t HostImage::Entry() const {
  return reinterpret_cast<uint64_t>(copy_->entry);
}

uint64_t HostImage::Base() const {
  return reinterpret_cast<uint64_t>(copy_->base);
}

namespace {
PortBus* g_host_ports = nullptr;

PortBus& HostPorts() {
  if (g_host_ports == nullptr) {
    throw std::logic_error("a host image reached a port with no simulated board running");
  }
  return *g_host_ports;
}
} // namespace

HostPortBinding::HostPortBinding(PortBus& ports) : ports_(ports) {
  g_host_ports = &ports_;
}

HostPortBinding::~HostPortBinding() {
  if (g_host_ports == &ports_) {
    g_host_ports = nullptr;
  }
}

} // namespace sim

extern "C" __attribute__((visibility("default"), used)) UINT32 HostPortIn(UINT16 Port,
                                                                          UINT8 Width) {
  return sim::HostPorts().Read(Port, Width, sim::AccessPath::kDirect);
}

extern "C" __attribute__((visibility("default"), used)) void HostPortOut(UINT16 Port, UINT8 Width,
                                                                         UINT32 Value) {
  sim::HostPorts().Write(Port, Width, Value, sim::AccessPath::kDirect);
}
