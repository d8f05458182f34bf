// SMM back-end of the hardware access primitives: every access is one or two calls into the
// CPU I/O interface (SmmIo) of the SMM system table in LibSmst. Usable only in the SMRAM run,
// once LibSmst is set. No primitive reports an error; the SmmIo status is not examined.
#pragma once

#include "hwaccess/pci_config.h"
#include "uefi/uefi.h"

// CfgAddress of bus 0, device 28 (the PCH root ports), function 0, register 0.
inline constexpr UINT32 kRootPortCfgBase = 0x8000E000;

// The ACPI power-management timer: the timer register of the PM block at 0x1800, a 24-bit
// counter at about 3.58 MHz.
inline constexpr UINT16 kPmTimerPort = 0x1808;

// Function number of the root port on bus 0, device 28, that this image serves.
extern constinit UINT32 RootPortFunction;

UINT8 PciCfgRead8(UINT32 CfgAddress);
void PciCfgWrite8(UINT32 CfgAddress, UINT8 Value);
UINT16 PciCfgRead16(UINT32 CfgAddress);
void PciCfgWrite16(UINT32 CfgAddress, UINT16 Value);
UINT32 PciCfgRead32(UINT32 CfgAddress);
void PciCfgWrite32(UINT32 CfgAddress, UINT32 Value);

UINT8 IoRead8(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
UINT16 IoRead16(UINT16 Port);
void IoWrite16(UINT16 Port, UINT16 Value);
UINT32 IoRead32(UINT16 Port);
void IoWrite32(UINT16 Port, UINT32 Value);

UINT32 MmioRead32(UINT64 Address);
void MmioWrite32(UINT64 Address, UINT32 Value);

// Busy-waits at least Microseconds on the PM timer.
void PmTimerStall(UINT64 Microseconds);

// The secondary bus number behind root port 0:28.RootPortFunction, or 0 when the port is
// absent.
UINT32 RootPortSecondaryBus();
