/*
 * Keeps two flat lists, the handles made and the protocols installed, and answers lookups by
 * scanning them. An installed protocol refers to its handle by address, and the order of
 * installing decides which instance Locate returns. Removing protocols leaves their handles in
 * place, so IsHandle still accepts them.
 */
#include "sim/firmware/handle_database.h"

#include <algorithm>

#include "sim/base/names.h"

namespace sim {
namespace {

// Handles are small arena objects, so an EFI_HANDLE is a stable address a module may keep.
struct HandleObject {
  uint64_t signature;
};
constexpr uint64_t kHandleSignature = 0x454C444E4148; // "HANDLE"

} // namespace

EFI_HANDLE HandleDatabase::NewHandle() {
  auto* h = arena_.New<HandleObject>();
  h->signature = kHandleSignature;
  handles_.push_back(h);
  return h;
}

bool HandleDatabase::IsHandle(EFI_HANDLE handle) const {
  return std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
}

EFI_STATUS HandleDatabase::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface,
                                   const std::string& installer) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*handle == nullptr) {
    *handle = NewHandle();
  } else if (!IsHandle(*handle)) {
    return EFI_INVALID_PARAMETER;
  }
  // A handle carries a given GUID at most once, though other handles may carry the same one.
  if (Has(*handle, guid)) {
    return EFI_INVALID_PARAMETER;
  }
  protocols_.push_back(InstalledProtocol{guid, interface, *handle, installer});
  return EFI_SUCCESS;
}

bool HandleDatabase::Uninstall(const EFI_GUID& guid) {
  const auto before = protocols_.size();
  std::erase_if(protocols_, [&](const InstalledProtocol& p) { return GuidEquals(p.guid, guid); });
  return protocols_.size() != before;
}

const InstalledProtocol* HandleDatabase::Locate(const EFI_GUID& guid) const {
  const auto it =
      std::find_if(protocols_.begin(), protocols_.end(),
                   [&](const InstalledProtocol& p) { return GuidEquals(p.guid, guid); });
  // The pointer leads into the vector, so a later Install or Uninstall can leave it dangling; use
  // it before the database changes.
  return it == protocols_.end() ? nullptr : &*it;
}

void* HandleDatabase::FindOn(EFI_HANDLE handle, const EFI_GUID& guid) const {
  const InstalledProtocol* p = FindEntry(handle, guid);
  // Null is also the answer for a protocol installed with a null interface; Has tells the two
  // cases apart.
  return p != nullptr ? p->interface : nullptr;
}

const InstalledProtocol* HandleDatabase::FindEntry(EFI_HANDLE handle, const EFI_GUID& guid) const {
  for (const auto& p : protocols_) {
    if (p.handle == handle && GuidEquals(p.guid, guid)) {
      return &p;
    }
  }
  return nullptr;
}

} // namespace sim
