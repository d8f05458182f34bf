// Every GUID that the modules' descriptions name, under the C name a platform build uses for it,
// with its value taken from the same definitions the modules are compiled against.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "uefi/base.h"

namespace fwpack {

enum class GuidKind { Protocol, Ppi, Guid };

struct NamedGuid {
  std::string_view name; // e.g. gBoardDataProtocolGuid
  GuidKind kind;
  EFI_GUID value;
  std::string_view description; // what it is, for the package declaration
};

std::span<const NamedGuid> KnownGuids();

// The entry called `name`, or nullptr.
const NamedGuid* FindGuid(std::string_view name);

// The C initializer form a package declaration uses: { 0x..., 0x..., 0x..., { 0x.., ... } }.
std::string GuidToCInitializer(const EFI_GUID& guid);

} // namespace fwpack
