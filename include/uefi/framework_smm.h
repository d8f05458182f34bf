// Framework SMM: the SMM base protocol through which a driver loads itself into SMRAM, and the
// SMM system table with its CPU I/O interface.
#pragma once

#include "uefi/device_path.h"

// Access widths of the SMM CPU I/O interface.
enum EFI_SMM_IO_WIDTH : UINT32 {
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3,
};

// Declared ahead because the access function takes a pointer to the interface that itself holds
// such functions.
struct EFI_SMM_CPU_IO_INTERFACE;

// This is the address of the SmmIo member of the SMM system table, not of the table.
using EFI_SMM_CPU_IO = EFI_STATUS(EFIAPI*)(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                           UINT64 Address, UINTN Count, void* Buffer);

struct EFI_SMM_IO_ACCESS {
  EFI_SMM_CPU_IO Read;
  EFI_SMM_CPU_IO Write;
};

// Both pairs share one function type, so nothing but the chosen member tells a memory address from
// a port number.
struct EFI_SMM_CPU_IO_INTERFACE {
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
};

struct EFI_SMM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  // Unlike the boot service of the same purpose, this one takes the SMM system table and the size
  // of the table being installed.
  EFI_STATUS(EFIAPI* SmmInstallConfigurationTable)
  (EFI_SMM_SYSTEM_TABLE* SystemTable, const EFI_GUID* Guid, void* Table, UINTN TableSize);
  EFI_GUID EfiSmmCpuIoGuid;
  // Embedded by value, not by pointer. On x64 it starts at offset 64, so a port read fetches its
  // function from table + 80 but passes table + 64 as This.
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  EFI_STATUS(EFIAPI* SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(void* Buffer);
  EFI_STATUS(EFIAPI* SmmAllocatePages)
  (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
   EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);
  // Procedure is an untyped pointer, so the compiler can't check the signature or calling
  // convention of the function passed here.
  EFI_STATUS(EFIAPI* SmmStartupThisAp)(void* Procedure, UINTN CpuNumber, void* ProcArguments);
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  void* CpuSaveState;
  void* CpuOptionalFloatingPointState;
  UINTN NumberOfTableEntries;
  // Array of NumberOfTableEntries GUID and pointer pairs; the count is its only bound.
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
};

// A driver's entry point runs first as an ordinary boot driver, which calls Register, and then
// again from the copy in SMRAM. It calls InSmm to learn which of the two runs is in progress.
struct EFI_SMM_BASE_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)
  (EFI_SMM_BASE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, void* SourceBuffer,
   UINTN SourceSize, EFI_HANDLE* ImageHandle, BOOLEAN LegacyIA32Binary);
  EFI_STATUS(EFIAPI* UnRegister)(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle);
  EFI_STATUS(EFIAPI* Communicate)
  (EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle, void* CommunicationBuffer,
   UINTN* SourceSize);
  // ImageHandle from Register names the image the callback belongs to. CallbackAddress is untyped,
  // so a handler with the wrong signature still compiles.
  EFI_STATUS(EFIAPI* RegisterCallback)
  (EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE SmmImageHandle, void* CallbackAddress, BOOLEAN MakeLast,
   BOOLEAN FloatingPointSave);
  // The answer comes back through the BOOLEAN; the returned status tells only whether the query
  // itself worked.
  EFI_STATUS(EFIAPI* InSmm)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
  EFI_STATUS(EFIAPI* SmmAllocatePool)
  (EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(EFI_SMM_BASE_PROTOCOL* This, void* Buffer);
  // Hands out the address of the SMM system table, which is meant for code running in SMM, so ask
  // InSmm first.
  EFI_STATUS(EFIAPI* GetSmstLocation)(EFI_SMM_BASE_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE** Smst);
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, Register) == 0);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 32);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 56);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo) == 64);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo.Mem.Read) == 64);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo.Mem.Write) == 72);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo.Io.Read) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo.Io.Write) == 88);
#endif

inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL; // "SMST"

inline constexpr EFI_GUID EFI_SMM_BASE_PROTOCOL_GUID = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};
