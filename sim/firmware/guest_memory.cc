/*
 * Turns pointers from a module into checked reads and writes, and into text for the trace. Each
 * check asks the current core which back-end runs: the real one puts the address to the CPU, the
 * host one refuses only null. Names and GUIDs come through ReadGuest, so the same check covers
 * them.
 */
#include "sim/firmware/guest_memory.h"

#include <fmt/format.h>

#include "sim/base/names.h"
#include "sim/firmware/firmware_core.h"

namespace sim {
namespace {

bool GuestChecked() {
  return CurrentCore().backend() == Backend::kReal;
}

constexpr size_t kLongestVariableName = 1024;

} // namespace

const uint8_t* ReadableBytes(const void* address, uint64_t size) {
  if (address == nullptr) {
    return nullptr;
  }
  if (!GuestChecked()) {
    return static_cast<const uint8_t*>(address);
  }
  const Cpu* cpu = CurrentCore().cpu();
  return cpu != nullptr ? cpu->HostView(reinterpret_cast<uint64_t>(address), size) : nullptr;
}

bool WritableBytes(const void* address, uint64_t size) {
  if (address == nullptr) {
    return false;
  }
  if (!GuestChecked()) {
    return true;
  }
  const Cpu* cpu = CurrentCore().cpu();
  return cpu != nullptr && cpu->Shared(reinterpret_cast<uint64_t>(address), size);
}

std::optional<std::u16string> ReadGuestName(const CHAR16* name) {
  std::u16string text;
  // The bound is inclusive, so a name of 1024 characters still gets a turn for its terminator at
  // index 1024; with 1025 characters the loop runs out and the name is refused. Checking character
  // by character lets a name end right at the edge of readable memory.
  for (size_t i = 0; i <= kLongestVariableName; ++i) {
    const auto c = ReadGuest<char16_t>(reinterpret_cast<const uint8_t*>(name) + i * sizeof(CHAR16));
    if (!c) {
      return std::nullopt;
    }
    if (*c == 0) {
      return text;
    }
    text.push_back(*c);
  }
  return std::nullopt;
}

std::string AddressArg(const void* address) {
  return fmt::format("0x{:X}", reinterpret_cast<uint64_t>(address));
}

std::string GuidArg(const void* guid) {
  if (guid == nullptr) {
    return "null";
  }
  const auto value = ReadGuest<EFI_GUID>(guid);
  return value ? GuidName(*value) : "unreadable GUID at " + AddressArg(guid);
}

std::string NameArg(const CHAR16* name, const std::optional<std::u16string>& text) {
  if (name == nullptr) {
    return "null";
  }
  return text ? "\"" + WideToUtf8(text->c_str()) + "\"" : "unreadable name at " + AddressArg(name);
}

} // namespace sim
