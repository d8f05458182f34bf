// PEI services, PPI descriptors and hand-off blocks. The PEI module is a 32-bit image, so the
// offsets below are checked in the IA32 build; the host model lays the same structures out
// with native pointers.
#pragma once

#include "uefi/base.h"

// Gives PEI modules their two ways to pass things on: PPIs, which are interfaces found by GUID,
// and hand-off blocks (HOBs), which carry data to the next phase. A module publishes an array of
// descriptors with InstallPpi, and others fetch the interface with LocatePpi. CreateHob adds a
// block to a list that begins with the hand-off table and is walked by HobLength up to the end
// marker. Pointer-sized fields differ between the IA32 and x64 layouts, while the HOB structures
// use fixed-width fields and match in both.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

using EFI_PEI_FILE_HANDLE = void*;
using EFI_BOOT_MODE = UINT32;

// Lists are plain arrays with no count: the last element must carry the terminate flag, or the
// core reads past the end.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  void* Ppi;
};

inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Combined with the type flag: a list of one PPI uses 0x10 | 0x80000000 = 0x80000010. This is the
// top bit of UINTN on IA32 but not on x64, so test it by mask, not by sign.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* InstallPpi)
  (const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  EFI_STATUS(EFIAPI* ReInstallPpi)
  (const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
   const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  // Instance counts from zero among PPIs with the same GUID; 0 asks for the first.
  EFI_STATUS(EFIAPI* LocatePpi)
  (const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, UINTN Instance,
   EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)
  (const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
  EFI_STATUS(EFIAPI* GetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);
  EFI_STATUS(EFIAPI* GetHobList)(const EFI_PEI_SERVICES** PeiServices, void** HobList);
  // Length counts the header as well as the data. Blocks start on 8-byte boundaries, so a GUID
  // block with 4 bytes of data needs 24 + 4 = 28 and occupies 32.
  EFI_STATUS(EFIAPI* CreateHob)
  (const EFI_PEI_SERVICES** PeiServices, UINT16 Type, UINT16 Length, void** Hob);
  // Untyped slots still take one pointer each, which keeps the members after them at the right
  // offsets.
  void* FfsFindNextVolume;
  void* FfsFindNextFile;
  void* FfsFindSectionData;
  void* InstallPeiMemory;
  void* AllocatePages;
  void* AllocatePool;
  void(EFIAPI* CopyMem)(void* Destination, void* Source, UINTN Length);
  void(EFIAPI* SetMem)(void* Buffer, UINTN Size, UINT8 Value);
  void* ReportStatusCode;
  void* ResetSystem;
  void* CpuIo;
  void* PciCfg;
  void* FfsFindFileByName;
  void* FfsGetFileInfo;
  void* FfsGetVolumeInfo;
  void* RegisterForShadow;
};

inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL; // "PEI SERV"

// Hand-off blocks.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Distance in bytes from this header to the next one; being 16 bits wide, it keeps a block below
  // 64 KiB.
  UINT16 HobLength;
  UINT32 Reserved;
};

// The 64-bit fields begin at offset 16, so the size is 56 whether the compiler aligns them to 4 or
// 8 bytes.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};

// The data has no member here: it starts right behind Name, at offset 24.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

#if defined(__i386__)
static_assert(sizeof(EFI_STATUS) == 4);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
#elif defined(__x86_64__)
static_assert(sizeof(EFI_STATUS) == 8);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x28);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x50);
#endif
