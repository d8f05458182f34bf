// What the board stand-in saw the modules do through the protocols it produces. The stand-in
// installs this record next to them; the runner reads it for its report.
#pragma once

#include "uefi/uefi.h"

// Two SMM drivers, one SMRAM copy each; room for a stray second registration to be seen.
inline constexpr UINTN kStandInMaxSmmCopies = 4;
// Six drivers in the volume, room for a driver started twice to be seen, and for the firmware's
// own drivers that call back into the core while the volume is dispatched.
inline constexpr UINTN kStandInMaxStarts = 32;
inline constexpr UINTN kStandInMaxInstalls = 48;

// Events the stand-in sees while the core dispatches a firmware volume are numbered in the
// order they happen, from 1.
struct STAND_IN_START {
  EFI_GUID File; // the firmware file the image was loaded from
  UINT32 Event;
};

struct STAND_IN_INSTALL {
  EFI_GUID File; // the firmware file of the image that installed the protocol
  EFI_GUID Protocol;
  UINT32 Event;
};

struct STAND_IN_LOG_PROTOCOL {
  // The first failing SetVariable of the setup channels, or EFI_SUCCESS.
  EFI_STATUS VariableStatus;
  // Framework SMM base stand-in.
  UINT32 RegisterCalls;
  UINT32 SmmCopiesStarted;
  EFI_HANDLE SmmCopyHandle[kStandInMaxSmmCopies];
  EFI_STATUS SmmCopyEntryStatus[kStandInMaxSmmCopies];
  EFI_GUID SmmCopyFile[kStandInMaxSmmCopies]; // zero when not loaded from a firmware volume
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
  // Set by the runner around the core's dispatch of the volume. While it is set, the stand-in
  // notes the first core service call made from inside each image loaded from a firmware
  // volume (its start) and every protocol such an image installs.
  BOOLEAN Watching;
  UINT32 Events;
  UINT32 StartCount;
  STAND_IN_START Starts[kStandInMaxStarts];
  UINT32 InstallCount;
  STAND_IN_INSTALL Installs[kStandInMaxInstalls];
};

inline constexpr EFI_GUID STAND_IN_LOG_PROTOCOL_GUID = {
    0x5D1C2E07, 0x8A41, 0x4C3B, {0x9E, 0x52, 0x7B, 0x0D, 0x61, 0xA4, 0x3F, 0x18}};
