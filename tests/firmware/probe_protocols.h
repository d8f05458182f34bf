// Protocols of the test images. A probe image starts like a real module, then publishes what
// its start-up left in its library cells and the library operations it links, so that tests
// drive the library through a real image loaded on the simulated board.
#pragma once

#include "board/status_code.h"
#include "uefi/uefi.h"

// Installed by ProbeSmm on both runs (boot-time and SMRAM), on the image handle of that run.
// The common access family (hwaccess/hw_access.h) as both probes publish it, whatever back-end
// they link: a PCI location in four arguments, the width in bytes.
struct PROBE_HW_ACCESS {
  UINT32(EFIAPI* PciCfgRead)(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width);
  void(EFIAPI* PciCfgWrite)(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width,
                            UINT32 Value);
  UINT32(EFIAPI* PciCfgAndThenOr)
  (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width, UINT32 AndMask,
   UINT32 OrMask);
  UINT32(EFIAPI* IoRead)(UINT16 Port, UINT8 Width);
  void(EFIAPI* IoWrite)(UINT16 Port, UINT8 Width, UINT32 Value);
  UINT32(EFIAPI* IoAndThenOr)(UINT16 Port, UINT8 Width, UINT32 AndMask, UINT32 OrMask);
  UINT32(EFIAPI* RootPortSecondaryBus)(UINT8 RootPortFunction);
  // The family's Or and And wrappers of each width, as the modules call them.
  UINT32(EFIAPI* PciCfgOr)
  (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width, UINT32 OrMask);
  UINT32(EFIAPI* PciCfgAnd)
  (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width, UINT32 AndMask);
  UINT32(EFIAPI* IoOr)(UINT16 Port, UINT8 Width, UINT32 OrMask);
  UINT32(EFIAPI* IoAnd)(UINT16 Port, UINT8 Width, UINT32 AndMask);
};

// The probes' published access family, defined once for both (probe_hw_access.cc).
extern const PROBE_HW_ACCESS ProbeHwAccess;

struct PROBE_SMM_PROTOCOL {
  EFI_STATUS BootstrapStatus;
  BOOLEAN InSmm; // the caller's BOOLEAN after the bootstrap
  // Where the image keeps its cells, read live.
  EFI_SYSTEM_TABLE** SystemTableCell;
  EFI_BOOT_SERVICES** BootServicesCell;
  EFI_RUNTIME_SERVICES** RuntimeServicesCell;
  EFI_SMM_BASE_PROTOCOL** SmmBaseCell;
  EFI_LOADED_IMAGE_PROTOCOL** LoadedImageCell;
  STATUS_CODE_RUNTIME_PROTOCOL** StatusCodeRuntimeCell;
  SMM_STATUS_CODE_PROTOCOL** SmmStatusCodeCell;
  void** HookCell;
  EFI_SMM_SYSTEM_TABLE** SmstCell;
  BOOLEAN* InSmmCell;
  UINT32* StateCell; // a module-global of the probe's own, zero at load
  const PROBE_HW_ACCESS* Access;
  UINT32(EFIAPI* MmioRead32)(UINT64 Address);
  void(EFIAPI* MmioWrite32)(UINT64 Address, UINT32 Value);
  void(EFIAPI* PmTimerStall)(UINT64 Microseconds);
  void*(EFIAPI* FillBytes)(void* Buffer, UINT8 Value, UINTN Length);
  void(EFIAPI* ClearBytes)(void* Buffer, UINTN Length);
};

inline constexpr EFI_GUID PROBE_SMM_PROTOCOL_GUID = {
    0xCF50E4D9, 0xAC37, 0x45C7, {0x9F, 0x33, 0x3D, 0x93, 0x51, 0x2F, 0x3E, 0x45}};

// Installed by ProbeSetupItems in its SMRAM run, after it located the SMM variable services
// for the setup item store.
struct PROBE_SETUP_ITEMS_PROTOCOL {
  EFI_STATUS BootstrapStatus;
  EFI_STATUS LocateStatus; // LocateProtocol of SMM_VARIABLE_PROTOCOL
  EFI_STATUS(EFIAPI* ReadSetupItem)(UINT32 Id, void* Buffer, UINT8 Size);
  EFI_STATUS(EFIAPI* ReadSetupItemCached)(UINT32 Id, void* Buffer, UINT8 Size);
};

inline constexpr EFI_GUID PROBE_SETUP_ITEMS_PROTOCOL_GUID = {
    0xACBF89B5, 0x5090, 0x48AF, {0x84, 0xE5, 0xED, 0x3C, 0x63, 0x10, 0x61, 0xE5}};

// Installed by ProbeDxe, a boot-service driver on the direct-port back-end.
struct PROBE_DXE_PROTOCOL {
  EFI_STATUS InitStatus;
  EFI_SYSTEM_TABLE** SystemTableCell;
  EFI_BOOT_SERVICES** BootServicesCell;
  EFI_RUNTIME_SERVICES** RuntimeServicesCell;
  UINT32* StateCell; // a module-global of the probe's own, zero at load
  const PROBE_HW_ACCESS* Access;
};

inline constexpr EFI_GUID PROBE_DXE_PROTOCOL_GUID = {
    0x17C2B23A, 0xBF32, 0x45A5, {0x81, 0xA2, 0x9F, 0xFD, 0xC3, 0x33, 0x5C, 0x18}};

// The marker PPI that ProbePeim installs, from a constant descriptor.
inline constexpr EFI_GUID PROBE_PEIM_PPI_GUID = {
    0xFC5CE5B6, 0x25BD, 0x427B, {0xB6, 0x7E, 0xFE, 0x00, 0xD2, 0x6E, 0xC7, 0x85}};
