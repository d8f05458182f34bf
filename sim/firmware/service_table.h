// What the builders of the core's service tables share: the services a slot this core does not
// provide holds, and the memory services both the boot services and the PEI services hand out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sim/base/arena.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/pei_ia32.h"

namespace sim {

// The firmware vendor the system table and the SMM system table name.
inline constexpr char16_t kFirmwareVendor[] = u"Board simulator";

// The revision the core's EFI tables carry in their headers.
inline constexpr uint32_t kEfiTableRevision = 0x00020046;

// A service table, zeroed, with its header filled in: the signature, the revision (none for the
// PEI and SMM tables) and its own size. The SMM system table lives in SMRAM.
template <class Table>
Table* NewServiceTable(Arena& arena, uint64_t signature, uint32_t revision = 0,
                       bool smram = false) {
  Table* table = smram ? arena.NewInSmram<Table>() : arena.New<Table>();
  table->Hdr.Signature = signature;
  table->Hdr.Revision = revision;
  table->Hdr.HeaderSize = sizeof(Table);
  return table;
}

// CopyMem and SetMem answer nothing: a range the caller may not read or write is left alone, and
// a note in the trace says which one it was.
void EFIAPI CopyMemService(void* Destination, void* Source, UINTN Length);
void EFIAPI SetMemService(void* Buffer, UINTN Size, UINT8 Value);

template <size_t N>
struct FixedName {
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// A service slot this board's core does not provide: it answers EFI_UNSUPPORTED (or nothing, for
// the services without a status) and says so in the trace.
template <FixedName Name, class Fn>
struct Unsupported;

template <FixedName Name, class R, class... Args>
struct Unsupported<Name, R(EFIAPI*)(Args...)> {
  static R EFIAPI Call(Args...) {
    CurrentCore().TraceService(Name.text, "not provided by this core");
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return static_cast<R>(EFI_UNSUPPORTED);
    }
  }
};

// The same for a slot of the IA32 PEI services; cdecl leaves the arguments to the caller, so the
// thunk needs none of them.
template <FixedName Name>
EfiStatusIa32 UnsupportedIa32() {
  CurrentCore().TraceService(Name.text, "not provided by this core");
  return NarrowStatus(EFI_UNSUPPORTED);
}

} // namespace sim

// Fills a slot of `table` with the unsupported service of its name; used inside the core's
// table builders.
#define UNSUPPORTED(table, slot)                                                                   \
  Export<::sim::Unsupported<#slot, decltype((table)->slot)>::Call>(&(table)->slot, #slot)
