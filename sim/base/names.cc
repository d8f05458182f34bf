/*
 * Turns values that a trace shows into readable text, and text that people write back into values.
 * GUID lookups in both directions run over one process-wide map, filled with the known GUIDs on
 * first use and open to additions, so a name registered later is found by GuidName and GuidByName
 * alike. A GUID without a name goes through the registry form of guidtext in either direction. The
 * remaining functions keep no changeable state and handle status codes, numbers, character widths,
 * letter case and shortened quotes.
 */
#include "sim/base/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "board/board_data.h"
#include "board/board_info_ppi.h"
#include "board/board_query.h"
#include "board/board_signal.h"
#include "board/byte_store.h"
#include "board/device_id.h"
#include "board/setup_variable.h"
#include "board/smm_lib_hook.h"
#include "board/smm_variable.h"
#include "board/status_code.h"
#include "guidtext/guid_text.h"
#include "protocols/battery_id.h"
#include "protocols/board_index.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"
#include "uefi/uefi.h"

namespace sim {
namespace {

// Orders GUIDs by their bytes in memory, which on a little-endian host is not the order of the
// printed fields. The map only needs a consistent order in which equal GUIDs compare as equal.
// EFI_GUID has 16 bytes of fields and no padding, so memcmp sees no stray bytes.
struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const {
    return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
  }
};

// Built on the first call instead of at program start, so a static initializer elsewhere can
// already look up or register a name. Callers get the live map, which is how additions by
// RegisterGuidName persist.
std::map<EFI_GUID, std::string, GuidLess>& Names() {
  static std::map<EFI_GUID, std::string, GuidLess> names = {
      {EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
      {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL"},
      {EFI_GLOBAL_VARIABLE_GUID, "EFI_GLOBAL_VARIABLE"},
      {EFI_SMM_BASE_PROTOCOL_GUID, "EFI_SMM_BASE_PROTOCOL"},
      {EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, "EFI_BOOT_SCRIPT_SAVE_PROTOCOL"},
      {STATUS_CODE_RUNTIME_PROTOCOL_GUID, "STATUS_CODE_RUNTIME_PROTOCOL"},
      {SMM_STATUS_CODE_PROTOCOL_GUID, "SMM_STATUS_CODE_PROTOCOL"},
      {SMM_LIB_HOOK_PROTOCOL_GUID, "SMM_LIB_HOOK_PROTOCOL"},
      {BOARD_DATA_PROTOCOL_GUID, "BOARD_DATA_PROTOCOL"},
      {BOARD_QUERY_PROTOCOL_GUID, "BOARD_QUERY_PROTOCOL"},
      {BYTE_STORE_PROTOCOL_GUID, "BYTE_STORE_PROTOCOL"},
      {DEVICE_ID_PROTOCOL_GUID, "DEVICE_ID_PROTOCOL"},
      {BOARD_SIGNAL_PROTOCOL_GUID, "BOARD_SIGNAL_PROTOCOL"},
      {SMM_VARIABLE_PROTOCOL_GUID, "SMM_VARIABLE_PROTOCOL"},
      {BOARD_INFO_PPI_GUID, "BOARD_INFO_PPI"},
      {SETUP_VARIABLE_GUID, "SETUP_VARIABLE"},
      {SYSTEM_VARIABLE_GUID, "SYSTEM_VARIABLE"},
      {PBA_STATUS_VARIABLE_GUID, "PBA_STATUS_VARIABLE"},
      {PURGELOCK_VARIABLE_GUID, "PURGELOCK_VARIABLE"},
      {AMT_SETUP_VARIABLE_GUID, "AMT_SETUP_VARIABLE"},
      {AT_SETUP_VARIABLE_GUID, "AT_SETUP_VARIABLE"},
      {PCH_PROTOCOL_SETUP_VARIABLE_GUID, "PCH_PROTOCOL_SETUP_VARIABLE"},
      {PCH_PPI_SETUP_VARIABLE_GUID, "PCH_PPI_SETUP_VARIABLE"},
      {SA_PPI_SETUP_VARIABLE_GUID, "SA_PPI_SETUP_VARIABLE"},
      {SA_PROTOCOL_SETUP_VARIABLE_GUID, "SA_PROTOCOL_SETUP_VARIABLE"},
      {CPU_PROTOCOL_SETUP_VARIABLE_GUID, "CPU_PROTOCOL_SETUP_VARIABLE"},
      {CPU_PPI_SETUP_VARIABLE_GUID, "CPU_PPI_SETUP_VARIABLE"},
      {SECURE_BOOT_OPTION_VARIABLE_GUID, "SECURE_BOOT_OPTION_VARIABLE"},
      {LAN_SLEEP_PROTOCOL_GUID, "LAN_SLEEP_PROTOCOL"},
      {CARD_READER_RESTORE_PROTOCOL_GUID, "CARD_READER_RESTORE_PROTOCOL"},
      {CARD_READER_READY_PROTOCOL_GUID, "CARD_READER_READY_PROTOCOL"},
      {BATTERY_ID_PROTOCOL_GUID, "BATTERY_ID_PROTOCOL"},
      {DEVICE_FLAG_PROTOCOL_GUID, "DEVICE_FLAG_PROTOCOL"},
      {BOARD_INDEX_HOB_GUID, "BOARD_INDEX_HOB"},
      {BOARD_INDEX0_PPI_GUID, "BOARD_INDEX0_PPI"},
      {BOARD_INDEX1_PPI_GUID, "BOARD_INDEX1_PPI"},
      {BOARD_INDEX2_PPI_GUID, "BOARD_INDEX2_PPI"},
      {BOARD_INDEX3_PPI_GUID, "BOARD_INDEX3_PPI"},
      {BOARD_INDEX4_PPI_GUID, "BOARD_INDEX4_PPI"},
      {BOARD_INDEX5_PPI_GUID, "BOARD_INDEX5_PPI"},
      {BOARD_INDEX6_PPI_GUID, "BOARD_INDEX6_PPI"},
  };
  return names;
}

} // namespace

std::string GuidName(const EFI_GUID& guid) {
  auto it = Names().find(guid);
  // The lookup uses find because operator[] would insert an empty name for an unknown GUID, and
  // later calls would return that.
  return it != Names().end() ? it->second : "{" + guidtext::RegistryString(guid) + "}";
}

std::optional<EFI_GUID> GuidByName(const std::string& text) {
  // The map is keyed by GUID, so a name needs a scan. The match is exact, case included, and if
  // two GUIDs share a name, the one that GuidLess puts first wins. Names are tried before GUID
  // text.
  for (const auto& [guid, name] : Names()) {
    if (name == text) {
      return guid;
    }
  }
  std::string_view g = text;
  // The size test comes first because front and back must not be called on an empty view. Only a
  // matched pair is removed; text with a single brace reaches the parser unchanged.
  if (g.size() >= 2 && g.front() == '{' && g.back() == '}') {
    g = g.substr(1, g.size() - 2);
  }
  return guidtext::ParseRegistryString(g);
}

void RegisterGuidName(const EFI_GUID& guid, const std::string& name) {
  // Replaces an earlier name for the same GUID, built-in ones included; the old name then no
  // longer leads to this GUID.
  Names()[guid] = name;
}

std::string StatusName(EFI_STATUS status) {
  static const std::map<EFI_STATUS, const char*> names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
      {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
  };
  auto it = names.find(status);
  // An unlisted status still shows its exact value, as unpadded hexadecimal.
  return it != names.end() ? it->second : fmt::format("0x{:X}", status);
}

std::optional<uint64_t> ParseNumberText(const std::string& text) {
  // A bare "0x" fails the length test and is taken as decimal, where its x is then refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Sixteen digits of either base fit in 64 bits.
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
          std::string::npos) {
    return std::nullopt;
  }
  // The checks above leave only digits of the chosen base and a value in range, so stoull cannot
  // throw. The base is explicit, so a leading zero does not mean octal: "010" gives 10, and
  // "0x1C16" gives 7190.
  return std::stoull(digits, nullptr, hex ? 16 : 10);
}

std::string WideToUtf8(const CHAR16* text) {
  std::string out;
  if (text == nullptr) {
    // The marker keeps a null pointer distinct from an empty string, which gives empty text.
    return "(null)";
  }
  for (; *text != 0; ++text) {
    const char16_t c = *text;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes: the upper five bits, then the lower six. 0x00E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Three bytes carrying four, six and six bits. 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToWide(const std::string& text) {
  // Names on this board are ASCII.
  return std::u16string(text.begin(), text.end());
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, so each character is passed as
  // unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string Excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) {
    return std::string(text);
  }
  // The limit applies to the quoted part alone, so the result is longer than max. With max 40, a
  // text of 50 gives its first 40 characters followed by "... (50 characters)".
  return fmt::format("{}... ({} characters)", text.substr(0, max), text.size());
}

} // namespace sim
