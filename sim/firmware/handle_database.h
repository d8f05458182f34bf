// The handle database: handles, and the protocol interfaces installed on them in the order they
// were installed.
#pragma once

#include <string>
#include <vector>

#include "sim/base/arena.h"
#include "uefi/uefi.h"

namespace sim {

struct InstalledProtocol {
  EFI_GUID guid{};
  void* interface = nullptr;
  EFI_HANDLE handle = nullptr;
  std::string installer; // image label, or "board"
};

class HandleDatabase {
public:
  explicit HandleDatabase(Arena& arena) : arena_(arena) {}

  EFI_HANDLE NewHandle();
  bool IsHandle(EFI_HANDLE handle) const;
  // InstallProtocolInterface as the boot service does it, untraced (board producers use it).
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface,
                     const std::string& installer);
  // Fault knob: removes every instance of a protocol. Returns whether one was installed.
  bool Uninstall(const EFI_GUID& guid);
  // The first instance of a protocol, on any handle (LocateProtocol's answer).
  const InstalledProtocol* Locate(const EFI_GUID& guid) const;
  void* Find(const EFI_GUID& guid) const {
    const InstalledProtocol* p = Locate(guid);
    return p != nullptr ? p->interface : nullptr;
  }
  void* FindOn(EFI_HANDLE handle, const EFI_GUID& guid) const;
  bool Has(EFI_HANDLE handle, const EFI_GUID& guid) const {
    return FindEntry(handle, guid) != nullptr;
  }
  const std::vector<InstalledProtocol>& Protocols() const { return protocols_; }

private:
  const InstalledProtocol* FindEntry(EFI_HANDLE handle, const EFI_GUID& guid) const;

  Arena& arena_;
  std::vector<void*> handles_;
  std::vector<InstalledProtocol> protocols_;
};

} // namespace sim
