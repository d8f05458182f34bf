/*
 * Converts GUIDs to text and back. Parsing works in two passes: the first checks each character by
 * position and gathers the digit values without the dashes, the second builds the GUID's fields
 * from fixed runs of those digits.
 */
#include "guidtext/guid_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace guidtext {
namespace {

constexpr size_t kRegistryLength = 36;
constexpr std::array<size_t, 4> kDashes = {8, 13, 18, 23};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

} // namespace

std::string RegistryString(const EFI_GUID& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::optional<EFI_GUID> ParseRegistryString(std::string_view text) {
  if (text.size() != kRegistryLength) {
    return std::nullopt;
  }
  // The 32 digits in order, dashes dropped.
  std::array<uint8_t, 32> digits = {};
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = std::find(kDashes.begin(), kDashes.end(), i) != kDashes.end();
    if (dash) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      continue;
    }
    const int digit = HexDigit(text[i]);
    if (digit < 0) {
      return std::nullopt;
    }
    // The length check bounds count: 36 characters less the 4 dash positions fill exactly 32
    // digits.
    digits[count++] = static_cast<uint8_t>(digit);
  }
  // Folds digits most significant first, so 4, 5, E, 6 give 0x45E6; more than 8 digits would
  // overflow the 32-bit value.
  auto field = [&](size_t at, size_t length) {
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
      value = value << 4 | digits[at + i];
    }
    return value;
  };
  EFI_GUID g = {};
  g.Data1 = field(0, 8);
  g.Data2 = static_cast<uint16_t>(field(8, 4));
  g.Data3 = static_cast<uint16_t>(field(12, 4));
  // Data4 is taken byte by byte in text order: byte 0 from digits 16 and 17, byte 7 from digits 30
  // and 31.
  for (size_t i = 0; i < 8; ++i) {
    g.Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  }
  return g;
}

} // namespace guidtext
