// The rogue-services image: a DXE driver that hands the firmware core's services pointers and
// lengths no correct module would (see rogue_case.h). It reads its case with a well-formed
// GetVariable, makes the one wrong call and returns what the call answered.
#include "board/board_data.h"
#include "rogue_case.h"
#include "startup/module_lib.h"
#include "uefi/uefi.h"

namespace {

// Reads a ROGUE_CASE record into the entry's local, then RunCase switches on its Kind and works
// out bad addresses from ArenaEnd. Two pattern-filled scratch buffers on RunCase's stack supply
// the valid arguments, the objects at odd addresses and the bytes that show an unwanted write.
// Protocol cases first look their protocol up with good arguments and give EFI_NOT_FOUND if it is
// absent. The status goes back through the entry, so the test can read it as the image's result.
constexpr CHAR16 kCaseName[] = u"RogueCase";
constexpr CHAR16 kOddName[] = u"RogueOdd";
// Added to a start address, this length wraps: 0x1000 + ~0 is 0xFFF, below the start, so a range
// check that only compares the sum with the end would pass it.
constexpr UINT64 kHugeLength = ~UINT64{0};
constexpr UINTN kHugeVariable = 256 * 1024 * 1024;
constexpr UINT8 kFill = 0xFF;
// Must differ from what a wrongly accepted call would write, such as the 0 of
// RogueSetMemHugeLength or the 0xC3 the test lays in the last bytes of shared memory; otherwise
// AllBytes could not see the write.
constexpr UINT8 kBufferPattern = 0x5A;

// A buffer of the image's own, with room for an object at an odd address.
struct Scratch {
  // The 16-byte alignment makes an odd offset an odd address: offset 23 ends in hex digit 7.
  alignas(16) UINT8 bytes[512];
};

// Works bytewise, so either pointer may be at an odd address. The volatile stores keep the loop
// from being replaced by a memcpy call.
void CopyBytes(void* to, const void* from, UINTN length) {
  auto* t = static_cast<volatile UINT8*>(to);
  const auto* f = static_cast<const UINT8*>(from);
  for (UINTN i = 0; i < length; ++i) {
    t[i] = f[i];
  }
}

void FillBytes(void* to, UINTN length, UINT8 value) {
  auto* t = static_cast<volatile UINT8*>(to);
  for (UINTN i = 0; i < length; ++i) {
    t[i] = value;
  }
}

bool SameBytes(const void* a, const void* b, UINTN length) {
  const auto* x = static_cast<const volatile UINT8*>(a);
  const auto* y = static_cast<const volatile UINT8*>(b);
  for (UINTN i = 0; i < length; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

// The volatile reads fetch the buffer again after the service call instead of relying on the
// values stored earlier.
bool AllBytes(const void* a, UINTN length, UINT8 value) {
  const auto* x = static_cast<const volatile UINT8*>(a);
  for (UINTN i = 0; i < length; ++i) {
    if (x[i] != value) {
      return false;
    }
  }
  return true;
}

template <class T>
T* At(UINT64 address) {
  return reinterpret_cast<T*>(static_cast<UINTN>(address));
}

// An object copied to an odd address of `scratch`, at `offset` (odd) bytes in.
template <class T>
T* Odd(Scratch& scratch, UINTN offset, const T& value) {
  // Nothing checks the range: offset + sizeof(T) must stay within 512 and clear of other objects
  // in the same scratch. Read the result back with CopyBytes, not through the returned pointer,
  // which is misaligned for T.
  CopyBytes(scratch.bytes + offset, &value, sizeof(T));
  return reinterpret_cast<T*>(scratch.bytes + offset);
}

// Folds a failed lookup into null, so callers need just one test.
void* Located(EFI_BOOT_SERVICES* bs, const EFI_GUID& guid) {
  void* found = nullptr;
  return bs->LocateProtocol(&guid, nullptr, &found) == EFI_SUCCESS ? found : nullptr;
}

EFI_STATUS RunCase(const ROGUE_CASE& c, EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EFI_RUNTIME_SERVICES* rt = st->RuntimeServices;
  Scratch a;
  Scratch b;
  FillBytes(a.bytes, sizeof(a.bytes), kBufferPattern);
  FillBytes(b.bytes, sizeof(b.bytes), kBufferPattern);
  const UINT64 end = c.ArenaEnd;
  EFI_GUID case_guid = ROGUE_CASE_GUID;
  // Room enough for the 24-byte case record and less than the 512 bytes of a.bytes, so in the
  // GetVariable cases that use it the size itself is valid.
  UINTN size = 0x100;
  EFI_HANDLE handle = nullptr;
  void* found = nullptr;

  switch (c.Kind) {
  case RogueCopyMemDestinationPastEnd:
    // CopyMem returns no status, so EFI_SUCCESS here only says that the call came back. The test
    // looks at the tail bytes and the note.
    bs->CopyMem(At<void>(end - 0x100), At<void>(c.ArenaBase), 0x1000);
    return EFI_SUCCESS;
  case RogueCopyMemSourcePastEnd:
    bs->CopyMem(a.bytes, At<void>(end - 8), 0x100);
    return AllBytes(a.bytes, sizeof(a.bytes), kBufferPattern) ? EFI_SUCCESS : ROGUE_WRONG_RESULT;
  case RogueCopyMemHugeLength:
    bs->CopyMem(a.bytes, b.bytes, kHugeLength);
    return AllBytes(a.bytes, sizeof(a.bytes), kBufferPattern) ? EFI_SUCCESS : ROGUE_WRONG_RESULT;
  case RogueSetMemPastEnd:
    bs->SetMem(At<void>(end - 0x10), 0x100, 0xAA);
    return EFI_SUCCESS;
  case RogueSetMemHugeLength:
    bs->SetMem(a.bytes, kHugeLength, 0);
    return AllBytes(a.bytes, sizeof(a.bytes), kBufferPattern) ? EFI_SUCCESS : ROGUE_WRONG_RESULT;

  case RogueInstallNullInterface:
    return bs->InstallProtocolInterface(&handle, Odd(a, 1, ROGUE_NULL_PROTOCOL_GUID),
                                        EFI_NATIVE_INTERFACE, nullptr);
  case RogueInstallHandlePastEnd:
    // An 8-byte cell at end - 4 has four bytes inside shared memory and four outside, so checking
    // its first byte alone is not enough.
    return bs->InstallProtocolInterface(At<EFI_HANDLE>(end - 4), &ROGUE_NULL_PROTOCOL_GUID,
                                        EFI_NATIVE_INTERFACE, nullptr);
  case RogueHandleProtocolResultPastEnd:
    return bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, At<void*>(end - 4));
  case RogueLocateProtocolMisaligned: {
    // A lookup with aligned arguments gives the pointer that the misaligned one has to match.
    void* expected = Located(bs, EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID);
    void** cell = reinterpret_cast<void**>(b.bytes + 3);
    const EFI_STATUS status =
        bs->LocateProtocol(Odd(a, 5, EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID), nullptr, cell);
    CopyBytes(&found, cell, sizeof(found));
    return status == EFI_SUCCESS && found != expected ? ROGUE_WRONG_RESULT : status;
  }
  case RogueLocateProtocolWildGuid:
    // The test expects this call not to return: the entry ends as a fault with EFI_ABORTED.
    return bs->LocateProtocol(At<EFI_GUID>(0x12345000), nullptr, &found);

  case RogueGetVariableDataPastEnd:
    return rt->GetVariable(kCaseName, &case_guid, nullptr, &size, At<void>(end - 4));
  case RogueGetVariableSizePastEnd:
    return rt->GetVariable(kCaseName, &case_guid, nullptr, At<UINTN>(end - 4), a.bytes);
  case RogueGetVariableGuidPastEnd:
    return rt->GetVariable(kCaseName, At<EFI_GUID>(end - 8), nullptr, &size, a.bytes);
  case RogueGetVariableNamePastEnd:
    // One CHAR16 fits before the end, and the test fills it with 0xC3C3, so no terminator is found
    // inside shared memory.
    return rt->GetVariable(At<CHAR16>(end - 2), &case_guid, nullptr, &size, a.bytes);
  case RogueGetVariableMisaligned: {
    // Layout in a: name at 1 to 20, GUID at 23 to 38, size at 101 to 108, attributes at 121 to
    // 124. In b the data takes 7 to 30. A longer name moves the GUID, which must still end before
    // 101.
    auto* name = reinterpret_cast<CHAR16*>(a.bytes + 1);
    CopyBytes(name, kCaseName, sizeof(kCaseName));
    EFI_GUID* guid = Odd(a, 1 + sizeof(kCaseName) + 2, ROGUE_CASE_GUID);
    UINTN* odd_size = Odd<UINTN>(a, 101, sizeof(ROGUE_CASE));
    auto* attributes = reinterpret_cast<UINT32*>(a.bytes + 121);
    UINT8* data = b.bytes + 7;
    const EFI_STATUS status = rt->GetVariable(name, guid, attributes, odd_size, data);
    UINTN got = 0;
    CopyBytes(&got, odd_size, sizeof(got));
    // c came from the entry's aligned read of the same variable, so it serves as the reference. A
    // failing status passes through unchanged.
    if (status == EFI_SUCCESS && (got != sizeof(ROGUE_CASE) || !SameBytes(data, &c, sizeof(c)))) {
      return ROGUE_WRONG_RESULT;
    }
    return status;
  }
  case RogueSetVariableHuge:
    // a.bytes holds 512 bytes, far less than the size claimed, so the size has to be refused
    // before the data is read.
    return rt->SetVariable(kOddName, &case_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, kHugeVariable,
                           a.bytes);
  case RogueSetVariableDataPastEnd:
    return rt->SetVariable(kOddName, &case_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0x1000,
                           At<void>(end - 0x10));
  case RogueSetVariableMisaligned: {
    auto* name = reinterpret_cast<CHAR16*>(a.bytes + 3);
    CopyBytes(name, kOddName, sizeof(kOddName));
    UINT8* data = b.bytes + 9;
    CopyBytes(data, ROGUE_ODD_DATA, sizeof(ROGUE_ODD_DATA));
    return rt->SetVariable(name, Odd(a, 201, ROGUE_CASE_GUID), EFI_VARIABLE_BOOTSERVICE_ACCESS,
                           sizeof(ROGUE_ODD_DATA), data);
  }

  case RogueBootScriptWildBuffer:
  case RogueBootScriptMaskPastEnd:
  case RogueBootScriptMisaligned: {
    auto* script = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(
        Located(bs, EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID));
    if (script == nullptr) {
      return EFI_NOT_FOUND;
    }
    if (c.Kind == RogueBootScriptWildBuffer) {
      // Write takes variable arguments, so their types must be exact: a plain 1 would be passed as
      // a 32-bit int where a UINTN is fetched.
      return script->Write(script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE,
                           EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32,
                           ROGUE_SCRIPT_ADDRESS, UINTN{1}, At<void>(0x12345000));
    }
    if (c.Kind == RogueBootScriptMaskPastEnd) {
      // The data pointer is good; only the mask, half of it outside, is wrong.
      return script->Write(script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE,
                           EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint64,
                           ROGUE_SCRIPT_ADDRESS, static_cast<void*>(a.bytes), At<void>(end - 4));
    }
    return script->Write(script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE,
                         EfiBootScriptWidthUint32, ROGUE_SCRIPT_ADDRESS, UINTN{1},
                         static_cast<void*>(Odd(a, 13, ROGUE_SCRIPT_VALUE)));
  }

  case RogueSmstCellPastEnd:
  case RogueRegisterPathPastEnd: {
    auto* smm_base = static_cast<EFI_SMM_BASE_PROTOCOL*>(Located(bs, EFI_SMM_BASE_PROTOCOL_GUID));
    if (smm_base == nullptr) {
      return EFI_NOT_FOUND;
    }
    if (c.Kind == RogueSmstCellPastEnd) {
      return smm_base->GetSmstLocation(smm_base, At<EFI_SMM_SYSTEM_TABLE*>(end - 4));
    }
    // Only the first two bytes of the node's four-byte header lie inside; its length field is
    // already past the end.
    return smm_base->Register(smm_base, At<EFI_DEVICE_PATH_PROTOCOL>(end - 2), nullptr, 0, &handle,
                              FALSE);
  }

  case RogueSmashBoardData: {
    auto* data = static_cast<BOARD_DATA_PROTOCOL*>(Located(bs, BOARD_DATA_PROTOCOL_GUID));
    if (data == nullptr) {
      return EFI_NOT_FOUND;
    }
    data->BoardDataArea0 = nullptr;
    // This is 0xFFFFFFFFFFFFFFF0, 16 bytes below the top of the address space.
    data->BoardDataArea1 = At<BOARD_DATA_AREA1>(kHugeLength - 0xF);
    // The start is still inside shared memory, with 16 bytes left before the end.
    data->BoardDataArea2 = At<BOARD_DATA_AREA2>(end - 0x10);
    return EFI_SUCCESS;
  }
  case RogueFillArena: {
    // Everything but the image itself, which must still return.
    void* loaded = nullptr;
    const EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    if (status != EFI_SUCCESS) {
      return status;
    }
    const auto* self = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded);
    // Both bounds are taken before filling, since the first fill may overwrite the structure self
    // points to. The image must lie within [ArenaBase, ArenaEnd), or the unsigned lengths below
    // wrap. The stack must lie outside both filled ranges, or the return address is lost.
    const auto first = reinterpret_cast<UINT64>(self->ImageBase);
    const UINT64 last = first + self->ImageSize;
    FillBytes(At<void>(c.ArenaBase), first - c.ArenaBase, kFill);
    FillBytes(At<void>(last), end - last, kFill);
    return EFI_SUCCESS;
  }
  // Also reached by the SMM CPU I/O kinds, which the SMM driver handles.
  default:
    return EFI_INVALID_PARAMETER;
  }
}

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ROGUE_CASE c{};
  // Holds the buffer's capacity on the way in; a larger variable makes GetVariable fail, and that
  // status ends the entry before any case runs.
  UINTN size = sizeof(c);
  EFI_GUID guid = ROGUE_CASE_GUID;
  const EFI_STATUS status =
      SystemTable->RuntimeServices->GetVariable(kCaseName, &guid, nullptr, &size, &c);
  if (status != EFI_SUCCESS) {
    return status;
  }
  return RunCase(c, ImageHandle, SystemTable);
}
