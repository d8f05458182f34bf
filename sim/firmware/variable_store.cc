/*
 * Keeps variables in a map keyed by name and GUID text, with two ways in. Get and Set take the
 * caller's raw pointers and answer with EFI status codes, while Put, Remove and Find work on the
 * map directly without those checks. Set hands its checked data to Put, and Get looks variables up
 * through Find.
 */
#include "sim/firmware/variable_store.h"

#include <cstring>

#include "guidtext/guid_text.h"
#include "sim/base/names.h"

namespace sim {

VariableStore::Key VariableStore::MakeKey(const std::u16string& name, const EFI_GUID& guid) {
  return {name, guidtext::RegistryString(guid)};
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                              UINTN* data_size, void* data) const {
  if (name == nullptr || guid == nullptr || data_size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const Variable* v = Find(name, *guid);
  if (v == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The size is checked before the data pointer, so a caller can ask for the size first: for 5
  // bytes of data, size 0 with a null buffer sets the size to 5, and a second call with 5 bytes
  // copies them.
  if (*data_size < v->data.size()) {
    *data_size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v->data.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!v->data.empty()) {
    std::memcpy(data, v->data.data(), v->data.size());
  }
  *data_size = v->data.size();
  if (attributes != nullptr) {
    *attributes = v->attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                              UINTN data_size, const void* data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Deletion comes before the null data check, so it needs no buffer.
  if (data_size == 0 || attributes == 0) {
    auto it = variables_.find(MakeKey(name, *guid));
    if (it == variables_.end()) {
      return EFI_NOT_FOUND;
    }
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  if (data_size > kLargestData) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  Put(name, *guid, attributes, std::vector<uint8_t>(bytes, bytes + data_size));
  return EFI_SUCCESS;
}

void VariableStore::Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  // Replaces attributes and data together; nothing of an earlier value is kept or appended.
  variables_[MakeKey(name, guid)] = Variable{attributes, std::move(data)};
}

void VariableStore::Remove(const std::u16string& name, const EFI_GUID& guid) {
  variables_.erase(MakeKey(name, guid));
}

const Variable* VariableStore::Find(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = variables_.find(MakeKey(name, guid));
  // The pointer leads into the map and is valid only until that variable is removed.
  return it == variables_.end() ? nullptr : &it->second;
}

} // namespace sim
