// Guest memory as a service reaches it.
//
// On the real back-end every pointer a module hands a service is a guest address, and the call's
// thunk has only seen its first byte. Before a service reads or writes through one, the whole
// object or the whole length the caller gave must lie in memory the simulator shares with the
// guest (for data only read, flash too); a pointer that fails that is refused like any other
// invalid argument and host memory is never touched. Host images run in the simulator's own
// address space, so their pointers are taken as they are. Either way the object is read and
// written by bytes: x86 firmware may hand over a GUID or a variable name at any byte address.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "uefi/base.h"

namespace sim {

// The simulator's view of `size` bytes the caller hands over to be read, or null.
const uint8_t* ReadableBytes(const void* address, uint64_t size);

// Whether the caller's `size` bytes at `address` may be written: shared memory only, never
// flash.
bool WritableBytes(const void* address, uint64_t size);

template <class T>
std::optional<T> ReadGuest(const void* address) {
  const uint8_t* bytes = ReadableBytes(address, sizeof(T));
  if (bytes == nullptr) {
    return std::nullopt;
  }
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <class T>
bool WriteGuest(void* address, const T& value) {
  if (!WritableBytes(address, sizeof(T))) {
    return false;
  }
  std::memcpy(address, &value, sizeof(T));
  return true;
}

// A variable name: CHAR16 characters up to the terminating null. A name longer than any store
// keeps, or one that runs out of readable memory before its end, is not a name.
std::optional<std::u16string> ReadGuestName(const CHAR16* name);

// Arguments as the trace shows them: "0x1234", a GUID's name, a quoted variable name.
std::string AddressArg(const void* address);
std::string GuidArg(const void* guid);
std::string NameArg(const CHAR16* name, const std::optional<std::u16string>& text);

} // namespace sim
