// What the board stand-in saw the modules do through the protocols it produces. The stand-in
// installs this record next to them; the runner reads it for its report.
#pragma once

#include "uefi/uefi.h"

// Two SMM drivers, one SMRAM copy each; room for a stray second registration to be seen.
inline constexpr UINTN kStandInMaxSmmCopies = 4;

struct STAND_IN_LOG_PROTOCOL {
  // The first failing SetVariable of the setup channels, or EFI_SUCCESS.
  EFI_STATUS VariableStatus;
  // Framework SMM base stand-in.
  UINT32 RegisterCalls;
  UINT32 SmmCopiesStarted;
  EFI_HANDLE SmmCopyHandle[kStandInMaxSmmCopies];
  EFI_STATUS SmmCopyEntryStatus[kStandInMaxSmmCopies];
  UINT32 InSmmTrueAnswers;
  UINT32 InSmmFalseAnswers;
  UINT32 SmstRequests;
  UINT32 HookCalls;
  // SMM CPU I/O stand-in: accesses made on behalf of the SMRAM copies.
  UINT64 SmmIoPortAccesses;
  UINT64 SmmIoMemoryAccesses;
  // Board protocols.
  UINT32 SignalCalls;
  UINT32 SignalArms; // calls with level 1
  UINT32 LastSignal;
  UINT32 LastLevel;
  UINT32 GateQueries; // BOARD_QUERY tag 0x5555
  UINT32 KbcQueries;  // BOARD_QUERY tag 0x424D
  UINT32 StoreWrites;
  UINT32 SmmVariableReads;
  UINT32 SmmVariableWrites;
  UINT32 BootScriptWrites;
};

inline constexpr EFI_GUID STAND_IN_LOG_PROTOCOL_GUID = {
    0x5D1C2E07, 0x8A41, 0x4C3B, {0x9E, 0x52, 0x7B, 0x0D, 0x61, 0xA4, 0x3F, 0x18}};
