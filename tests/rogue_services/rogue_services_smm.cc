// The rogue SMM driver: a Framework SMM driver whose SMRAM run hands the SMM CPU I/O interface a
// buffer that does not fit (see rogue_case.h). Its boot-time run only has itself loaded into
// SMRAM; the SMRAM run returns what the call answered.
#include "rogue_case.h"
#include "startup/module_lib.h"
#include "uefi/uefi.h"

namespace {

constexpr CHAR16 kCaseName[] = u"RogueCase";
constexpr UINTN kDwords = 0x100;
// A count of dwords whose byte length wraps around the 64-bit address space to 4.
constexpr UINTN kWrappingCount = (~UINTN{0} / 4) + 2;

EFI_STATUS RunCase(const ROGUE_CASE& c) {
  EFI_SMM_CPU_IO_INTERFACE& io = LibSmst->SmmIo;
  UINT32 buffer[4] = {};
  switch (c.Kind) {
  case RogueSmmIoBufferPastEnd:
    return io.Mem.Read(&io, SMM_IO_UINT32, ROGUE_SMM_IO_MEMORY, kDwords,
                       reinterpret_cast<void*>(static_cast<UINTN>(c.ArenaEnd - 0x10)));
  case RogueSmmIoCountOverflow:
    return io.Io.Read(&io, SMM_IO_UINT32, ROGUE_SMM_IO_PORT, kWrappingCount, buffer);
  default:
    return EFI_INVALID_PARAMETER;
  }
}

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN in_smm = FALSE;
  const EFI_STATUS status = SmmDriverBootstrap(ImageHandle, SystemTable, &in_smm);
  if (status != EFI_SUCCESS || in_smm == FALSE) {
    return status;
  }
  ROGUE_CASE c{};
  UINTN size = sizeof(c);
  EFI_GUID guid = ROGUE_CASE_GUID;
  const EFI_STATUS read =
      SystemTable->RuntimeServices->GetVariable(kCaseName, &guid, nullptr, &size, &c);
  return read == EFI_SUCCESS ? RunCase(c) : read;
}
