// Names for the trace and the account: GUIDs of the protocols, PPIs, HOBs and variables the board
// knows, and EFI_STATUS values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "uefi/base.h"

namespace sim {

// The protocol, PPI or variable name when known, else the GUID in registry form.
std::string GuidName(const EFI_GUID& guid);
// The GUID a known name stands for ("SETUP_VARIABLE", "LAN_SLEEP_PROTOCOL"), or the GUID
// written in registry form, with or without braces; nothing when it is neither.
std::optional<EFI_GUID> GuidByName(const std::string& text);
// Adds a name (tests register their own protocols).
void RegisterGuidName(const EFI_GUID& guid, const std::string& name);

std::string StatusName(EFI_STATUS status);

std::string WideToUtf8(const CHAR16* text);

// A number written as board files and event scripts write them: hexadecimal with 0x ("0x1C16")
// or decimal, at most 16 digits; nothing when the text is not one.
std::optional<uint64_t> ParseNumberText(const std::string& text);
std::u16string Utf8ToWide(const std::string& text);

// Text in lower case (ASCII), for names a user may write in any case.
std::string Lower(std::string_view text);

// Text from a user's file as an error message quotes it: at most `max` characters, and when it
// is longer, how long it is.
std::string Excerpt(std::string_view text, size_t max = 40);

} // namespace sim
