// GUIDs as text in registry form, 8-4-4-4-12 hex digits ("B992BB36-FAEE-45E6-AD85-DCFDFE4AE396"):
// the form board files, module descriptions and the simulator's account use. Host side only;
// shared by the simulator and the packaging tool, so neither links the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "uefi/base.h"

namespace guidtext {

// Upper-case hex digits.
std::string RegistryString(const EFI_GUID& guid);

// Reads exactly the 36 characters of registry form, hex digits in either case; nothing for any
// other text (braces, spaces and a C initializer included).
std::optional<EFI_GUID> ParseRegistryString(std::string_view text);

} // namespace guidtext
