// What the rogue-services image does on one start: the test puts the "RogueCase" variable, the
// image reads it with a well-formed GetVariable and then makes the one ill-formed call, or does
// the one damage, that the case names. The entry returns the status that call answered (or, where
// the image checks a result itself, EFI_SUCCESS when the result is right and ROGUE_WRONG_RESULT
// when it is not).
//
// The image is a module that is wrong on purpose: its pointers run past the end of the memory it
// shares with the firmware core, sit at odd addresses, or point nowhere, and its lengths do not
// fit. The firmware core must refuse each of them without touching memory outside.
#pragma once

#include "uefi/base.h"

enum ROGUE_CASE_KIND : UINT32 {
  // Boot services.
  RogueCopyMemDestinationPastEnd, // CopyMem into the last 0x100 bytes, 0x1000 long
  RogueCopyMemSourcePastEnd,      // CopyMem from the last 8 bytes into a buffer of the image's
  RogueCopyMemHugeLength,         // CopyMem between two buffers of the image's, length ~0
  RogueSetMemPastEnd,             // SetMem of 0x100 bytes from 0x10 before the end
  RogueSetMemHugeLength,          // SetMem of a buffer of the image's, length ~0
  RogueInstallNullInterface,      // InstallProtocolInterface with a null interface, GUID at an odd
                                  // address
  RogueInstallHandlePastEnd,      // InstallProtocolInterface with its handle cell across the end
  RogueHandleProtocolResultPastEnd, // HandleProtocol whose result cell lies across the end
  RogueLocateProtocolMisaligned,    // LocateProtocol with GUID and result cell at odd addresses
  RogueLocateProtocolWildGuid,      // LocateProtocol with a GUID nowhere in memory
  // Runtime services.
  RogueGetVariableDataPastEnd, // GetVariable into a 0x100-byte buffer 4 bytes before the end
  RogueGetVariableSizePastEnd, // GetVariable with its DataSize cell across the end
  RogueGetVariableGuidPastEnd, // GetVariable with its GUID across the end
  RogueGetVariableNamePastEnd, // GetVariable with a name that runs into the end
  RogueGetVariableMisaligned,  // GetVariable with every pointer at an odd address
  RogueSetVariableHuge,        // SetVariable of 256 MiB
  RogueSetVariableDataPastEnd, // SetVariable of 0x1000 bytes from 0x10 before the end
  RogueSetVariableMisaligned,  // SetVariable of "RogueOdd" with every pointer at an odd address
  // The S3 boot-script save protocol.
  RogueBootScriptWildBuffer,  // a memory write whose value lies nowhere in memory
  RogueBootScriptMaskPastEnd, // a read-modify-write whose 8-byte mask lies across the end
  RogueBootScriptMisaligned,  // a memory write whose value lies at an odd address
  // The Framework SMM base protocol.
  RogueSmstCellPastEnd,     // GetSmstLocation with its result cell across the end
  RogueRegisterPathPastEnd, // Register with a device path whose node runs past the end
  // The SMM CPU I/O interface, from the SMRAM run of the rogue SMM driver (RogueServicesSmm).
  RogueSmmIoBufferPastEnd, // a memory read of 0x100 dwords into the last 0x10 bytes
  RogueSmmIoCountOverflow, // a port read whose count of dwords overflows the address space
  // Damage to what the board and the core keep in shared memory.
  RogueSmashBoardData, // BOARD_DATA_PROTOCOL's area pointers: null and nowhere
  RogueFillArena,      // every byte of shared memory but the image's own: 0xFF
  RogueCaseCount
};

// The variable's data: the case, and the memory the image shares with the core,
// [ArenaBase, ArenaEnd).
struct ROGUE_CASE {
  UINT32 Kind;
  UINT32 Reserved;
  UINT64 ArenaBase;
  UINT64 ArenaEnd;
};

inline constexpr EFI_GUID ROGUE_CASE_GUID = {
    0x6D1B7E2A, 0x45C3, 0x4F0E, {0x9A, 0x21, 0x3C, 0x7B, 0x52, 0xE8, 0x10, 0xD4}};

// The protocol the image installs with a null interface.
inline constexpr EFI_GUID ROGUE_NULL_PROTOCOL_GUID = {
    0xB3C0F5E1, 0x7D24, 0x4A86, {0x8E, 0x5F, 0x61, 0x09, 0xA2, 0x3D, 0xC7, 0x4B}};

// A call that answered success but did not do what it said, or wrote what it must not have.
inline constexpr EFI_STATUS ROGUE_WRONG_RESULT = EFI_DEVICE_ERROR;

// The data RogueSetVariableMisaligned stores under "RogueOdd".
inline constexpr UINT8 ROGUE_ODD_DATA[] = {0x0D, 0xD0, 0xA1, 0x1E, 0x57};

// The port and the memory the SMM CPU I/O cases name: nothing may be read from either.
inline constexpr UINT64 ROGUE_SMM_IO_PORT = 0x80;
inline constexpr UINT64 ROGUE_SMM_IO_MEMORY = 0xFED40000;

// The value RogueBootScriptMisaligned records.
inline constexpr UINT32 ROGUE_SCRIPT_VALUE = 0x11223344;
// The address its entry names: nothing is there, and nothing replays it while the test runs.
inline constexpr UINT64 ROGUE_SCRIPT_ADDRESS = 0xFED40000;
