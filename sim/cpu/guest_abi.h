// The firmware calling conventions as the CPU back-end speaks them at a thunk: the arguments of a
// call a real image makes into a simulator service, read from the guest's registers and stack,
// and the result put where the image expects it.
//
// x64 (Microsoft): the first four arguments in RCX, RDX, R8, R9, the rest in 8-byte stack slots
// above the return address and the callee's 32-byte shadow space; the result in RAX. Variadic
// arguments take slots like fixed ones. IA32 (cdecl): every argument on the stack in 4-byte
// slots (8 for a 64-bit one) above the return address, the caller removes them; the result in
// EAX (EDX:EAX for 64 bits).
//
// A thunk is typed by the service it forwards to: X64Thunk<decltype(slot)> converts each raw
// argument to the parameter's own type, so the service is called exactly as a host image would
// call it.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "uefi/base.h"

namespace sim {

// The guest's side of one call into a thunk.
class GuestFrame {
public:
  virtual ~GuestFrame() = default;
  // Argument `index` (from 0) by the Microsoft x64 convention.
  virtual uint64_t X64Argument(unsigned index) = 0;
  // The 4-byte stack slot `offset` bytes above the return address (IA32: argument 0 at 0).
  virtual uint32_t Ia32StackSlot(unsigned offset) = 0;
  virtual void Return(uint64_t value) = 0;
  // A pointer argument must be null or point into memory the guest and the simulator share;
  // otherwise the call is refused as a fault of the image, before the service sees it.
  virtual bool SharedPointer(uint64_t address) = 0;
  virtual void BadPointer(unsigned index, uint64_t address) = 0;
};

using ThunkInvoker = void (*)(GuestFrame& frame, void* service);

namespace abi {

template <class T>
T FromRaw(uint64_t raw) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(raw));
  } else {
    return static_cast<T>(raw);
  }
}

template <class T>
uint64_t ToRaw(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <class... P, size_t... I>
bool PointersShared(GuestFrame& frame, std::index_sequence<I...>) {
  bool ok = true;
  (
      [&] {
        if constexpr (std::is_pointer_v<P>) {
          const uint64_t raw = frame.X64Argument(I);
          if (ok && !frame.SharedPointer(raw)) {
            frame.BadPointer(I, raw);
            ok = false;
          }
        }
      }(),
      ...);
  return ok;
}

// Where IA32 argument `I` of P... starts above the return address.
template <class... P>
constexpr unsigned Ia32Offset(unsigned index) {
  constexpr unsigned sizes[] = {(sizeof(P) > 4 ? 8u : 4u)..., 0u};
  unsigned offset = 0;
  for (unsigned i = 0; i < index; ++i) {
    offset += sizes[i];
  }
  return offset;
}

template <class T>
T ReadIa32(GuestFrame& frame, unsigned offset) {
  static_assert(!std::is_pointer_v<T>, "IA32 services take guest addresses as UINT32");
  if constexpr (sizeof(T) > 4) {
    const uint64_t low = frame.Ia32StackSlot(offset);
    const uint64_t high = frame.Ia32StackSlot(offset + 4);
    return static_cast<T>(low | (high << 32));
  } else {
    return static_cast<T>(frame.Ia32StackSlot(offset));
  }
}

} // namespace abi

template <class Fn>
struct X64Thunk;

template <class R, class... P>
struct X64Thunk<R(EFIAPI*)(P...)> {
  static void Invoke(GuestFrame& frame, void* service) {
    Call(frame, reinterpret_cast<R(EFIAPI*)(P...)>(service), std::index_sequence_for<P...>{});
  }

  template <size_t... I>
  static void Call(GuestFrame& frame, R(EFIAPI* fn)(P...), std::index_sequence<I...> seq) {
    if (!abi::PointersShared<P...>(frame, seq)) {
      return;
    }
    if constexpr (std::is_void_v<R>) {
      fn(abi::FromRaw<P>(frame.X64Argument(I))...);
    } else {
      frame.Return(abi::ToRaw(fn(abi::FromRaw<P>(frame.X64Argument(I))...)));
    }
  }
};

// A variadic service (the boot-script Write): the fixed arguments by type, then as many 8-byte
// slots as the widest form takes; the service reads the ones its opcode names.
template <class R, class... P>
struct X64Thunk<R(EFIAPI*)(P..., ...)> {
  static constexpr unsigned kVariadicSlots = 4;

  static void Invoke(GuestFrame& frame, void* service) {
    Call(frame, reinterpret_cast<R(EFIAPI*)(P..., ...)>(service), std::index_sequence_for<P...>{});
  }

  template <size_t... I>
  static void Call(GuestFrame& frame, R(EFIAPI* fn)(P..., ...), std::index_sequence<I...> seq) {
    if (!abi::PointersShared<P...>(frame, seq)) {
      return;
    }
    constexpr unsigned n = sizeof...(P);
    frame.Return(abi::ToRaw(fn(abi::FromRaw<P>(frame.X64Argument(I))..., frame.X64Argument(n),
                               frame.X64Argument(n + 1), frame.X64Argument(n + 2),
                               frame.X64Argument(n + 3))));
  }
};

// IA32 services are host functions whose parameters have the guest's widths: a guest pointer is
// a UINT32 address.
template <class Fn>
struct Ia32Thunk;

template <class R, class... P>
struct Ia32Thunk<R (*)(P...)> {
  static void Invoke(GuestFrame& frame, void* service) {
    Call(frame, reinterpret_cast<R (*)(P...)>(service), std::index_sequence_for<P...>{});
  }

  template <size_t... I>
  static void Call(GuestFrame& frame, R (*fn)(P...), std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      fn(abi::ReadIa32<P>(frame, abi::Ia32Offset<P...>(I))...);
    } else {
      frame.Return(static_cast<uint64_t>(fn(abi::ReadIa32<P>(frame, abi::Ia32Offset<P...>(I))...)));
    }
  }
};

} // namespace sim
