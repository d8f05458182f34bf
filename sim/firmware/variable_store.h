// The UEFI variable store behind GetVariable and SetVariable (and the SMM variable protocol).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "uefi/base.h"

namespace sim {

struct Variable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

class VariableStore {
public:
  // The variables live in a region of the board's flash part, a few tens of KiB on a notebook
  // board; no variable can hold more than the whole region. SetVariable with more data than this
  // answers EFI_OUT_OF_RESOURCES, as a full store does, before anything is copied or allocated.
  static constexpr size_t kLargestData = 64 * 1024;

  using Key = std::pair<std::u16string, std::string>; // name, GUID in registry form

  // GetVariable semantics: EFI_NOT_FOUND when absent; EFI_BUFFER_TOO_SMALL with *DataSize set
  // to the needed size when the data is larger than the caller's buffer; otherwise the data is
  // copied, *DataSize set, and *Attributes written when Attributes is not null.
  EFI_STATUS Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* data_size,
                 void* data) const;
  // SetVariable semantics: a size of 0 or attributes of 0 delete the variable; data larger than
  // kLargestData is refused with EFI_OUT_OF_RESOURCES.
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN data_size,
                 const void* data);

  // Board set-up and inspection.
  void Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
           std::vector<uint8_t> data);
  void Remove(const std::u16string& name, const EFI_GUID& guid);
  const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const;
  const std::map<Key, Variable>& All() const { return variables_; }

private:
  static Key MakeKey(const std::u16string& name, const EFI_GUID& guid);
  std::map<Key, Variable> variables_;
};

} // namespace sim
