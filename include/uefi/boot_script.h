// The S3 boot-script save protocol: entries recorded at boot and replayed on resume.
#pragma once

#include "uefi/base.h"

struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL;

// Write(This, TableName, OpCode, ...): the arguments after the opcode depend on the opcode. For
// EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE they are (EFI_BOOT_SCRIPT_WIDTH Width, UINT64 Address,
// void* Data, void* DataMask); at replay the location becomes (old AND DataMask) OR Data.
struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL {
  EFI_STATUS(EFIAPI* Write)
  (EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, UINT16 TableName, UINT16 OpCode, ...);
  EFI_STATUS(EFIAPI* CloseTable)
  (EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, UINT16 TableName, EFI_PHYSICAL_ADDRESS* Address);
};

enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8 = 0,
  EfiBootScriptWidthUint16 = 1,
  EfiBootScriptWidthUint32 = 2,
  EfiBootScriptWidthUint64 = 3,
};

inline constexpr UINT16 EFI_ACPI_S3_RESUME_SCRIPT_TABLE = 0x00;

inline constexpr UINT16 EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
inline constexpr UINT16 EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE = 0x01;
inline constexpr UINT16 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
inline constexpr UINT16 EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE = 0x03;
inline constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x04;
inline constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE = 0x05;
inline constexpr UINT16 EFI_BOOT_SCRIPT_STALL_OPCODE = 0x07;

#if defined(__x86_64__)
static_assert(offsetof(EFI_BOOT_SCRIPT_SAVE_PROTOCOL, Write) == 0);
static_assert(offsetof(EFI_BOOT_SCRIPT_SAVE_PROTOCOL, CloseTable) == 8);
#endif

inline constexpr EFI_GUID EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};
