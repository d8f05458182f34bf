// The DXE services table: the firmware core's memory and I/O space map and its driver
// dispatcher, found in the system configuration table under DXE_SERVICES_TABLE_GUID. Only the
// dispatcher's slots are typed; the space-map services are never called and stay plain
// pointers, but every slot is present so that the offsets are those of a real core.
#pragma once

#include "uefi/system_table.h"

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Memory and I/O space map.
  void* AddMemorySpace;
  void* AllocateMemorySpace;
  void* FreeMemorySpace;
  void* RemoveMemorySpace;
  void* GetMemorySpaceDescriptor;
  void* SetMemorySpaceAttributes;
  void* GetMemorySpaceMap;
  void* AddIoSpace;
  void* AllocateIoSpace;
  void* FreeIoSpace;
  void* RemoveIoSpace;
  void* GetIoSpaceDescriptor;
  void* GetIoSpaceMap;
  // Dispatcher: runs every driver whose dependency expression holds, until none is left.
  EFI_STATUS(EFIAPI* Dispatch)();
  EFI_STATUS(EFIAPI* Schedule)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  EFI_STATUS(EFIAPI* Trust)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
  // Makes a firmware volume image in memory known to the core: it gets a handle with the
  // volume's protocols, and its drivers join the dispatcher's list.
  EFI_STATUS(EFIAPI* ProcessFirmwareVolume)
  (const void* FirmwareVolumeHeader, UINTN Size, EFI_HANDLE* FirmwareVolumeHandle);
  void* SetMemorySpaceCapabilities;
};

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL; // "DXE_SERV"

inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

#if defined(__x86_64__)
static_assert(offsetof(DXE_SERVICES, AddMemorySpace) == 24);
static_assert(offsetof(DXE_SERVICES, GetIoSpaceMap) == 120);
static_assert(offsetof(DXE_SERVICES, Dispatch) == 128);
static_assert(offsetof(DXE_SERVICES, Schedule) == 136);
static_assert(offsetof(DXE_SERVICES, Trust) == 144);
static_assert(offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 152);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceCapabilities) == 160);
static_assert(sizeof(DXE_SERVICES) == 168);
#endif
