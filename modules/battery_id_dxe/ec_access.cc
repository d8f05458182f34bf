// Embedded-controller access: the ACPI EC command/data handshake on ports 0x62/0x66, byte reads
// and writes of EC RAM, the request mailbox the EC firmware keeps in EC RAM, and the EC's
// register file behind the index/data window at 0xFD70/0xFD74. Every access is a direct 8-bit
// port instruction; every wait is a busy wait through the boot services' Stall.
#include "battery_id_dxe.h"
#include "cpu/port_io.h"
#include "hw/ec.h"
#include "hw/ec_window.h"
#include "startup/module_lib.h"

constinit BOOLEAN EcTimedOut = FALSE;

namespace {

// ---- Waits on the EC's status port.
constexpr UINT32 kEcPollStep = 30;          // us between two status reads
constexpr UINT32 kEcPortBudget = 2'500'000; // us for each port wait
constexpr UINT32 kEcObfPassLength = 65'536; // us of polling in one pass of the OBF wait

// ---- Mailbox waits.
constexpr unsigned kMailboxPolls = 100;
constexpr UINTN kMailboxPollDelay = 2'000;    // us before each poll
constexpr UINTN kMailboxPendingDelay = 1'000; // us more after a poll that finds it pending

// ---- Identification block at 0xE1.
// From revision 3 on: 11 raw bytes. Below: "CP", six BCD digits from 0xE1-0xE3, "-", two BCD
// digits from 0xE4.
constexpr UINT8 kRawIdRevision = 3;
constexpr UINT8 kDigitFormRevision = 2; // the form taken when the revision is unknown
constexpr UINT8 kRawIdBytes = 11;
constexpr UINT8 kSerialBytes = 3;
constexpr UINT8 kSuffixBytes = 1;
constexpr UINT8 kIdTerminator = 11;
constexpr CHAR16 kDigitZero = u'0';

void Stall(UINTN Microseconds) {
  LibBootServices->Stall(Microseconds);
}

// Polls the status port until IBF is clear. The first poll comes before any stall; a spent
// budget leaves the input buffer as it is.
EFI_STATUS WaitInputBufferEmpty(UINT32 Budget) {
  UINT32 elapsed = 0;
  for (;;) {
    if ((PortIn8(kEcStatusCommand) & kEcStatusIbf) == 0) {
      return EFI_SUCCESS;
    }
    Stall(kEcPollStep);
    elapsed += kEcPollStep;
    if (elapsed >= Budget) {
      EcTimedOut = TRUE;
      return EFI_TIMEOUT;
    }
  }
}

// Writes one byte to the EC: wait for room in the input buffer, write, wait until the EC has
// taken it.
EFI_STATUS EcWriteByte(UINT16 Port, UINT8 Byte, UINT32 Budget) {
  if (Budget == 0 || EcTimedOut) {
    return EFI_TIMEOUT;
  }
  EFI_STATUS status = WaitInputBufferEmpty(Budget);
  if (EFI_ERROR(status)) {
    return status;
  }
  PortOut8(Port, Byte);
  status = WaitInputBufferEmpty(Budget);
  if (EFI_ERROR(status)) {
    return status;
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS EcWriteCommand(UINT8 Command, UINT32 Budget) {
  return EcWriteByte(kEcStatusCommand, Command, Budget);
}

EFI_STATUS EcWriteData(UINT8 Data, UINT32 Budget) {
  return EcWriteByte(kEcData, Data, Budget);
}

// Waits for OBF in passes of 65,536 us of polling (2,185 polls, 65,550 us of stall each); the
// passes add up against the budget, and at least one full pass is made.
EFI_STATUS EcReadData(UINT8* Data, UINT32 Budget) {
  if (EcTimedOut) {
    return EFI_TIMEOUT;
  }
  UINT32 total = 0;
  do {
    UINT32 pass = 0;
    do {
      if ((PortIn8(kEcStatusCommand) & kEcStatusObf) != 0) {
        *Data = PortIn8(kEcData);
        return EFI_SUCCESS;
      }
      Stall(kEcPollStep);
      pass += kEcPollStep;
    } while (pass < kEcObfPassLength);
    total += pass;
  } while (total < Budget);
  EcTimedOut = TRUE;
  return EFI_TIMEOUT;
}

EFI_STATUS EcRamRead(UINT8 Address, UINT8* Value) {
  if (EFI_ERROR(EcWriteCommand(kEcCommandRead, kEcPortBudget))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(EcWriteData(Address, kEcPortBudget))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(EcReadData(Value, kEcPortBudget))) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EcRamWrite(UINT8 Address, UINT8 Value) {
  if (EFI_ERROR(EcWriteCommand(kEcCommandWrite, kEcPortBudget))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(EcWriteData(Address, kEcPortBudget))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(EcWriteData(Value, kEcPortBudget))) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EcMailboxRequest(UINT8 Code) {
  // A lost write shows up as a poll that never finds the request done, or as a failed poll read.
  EcRamWrite(kEcRamMailboxResult, 0);
  EcRamWrite(kEcRamMailboxRequest, Code);
  for (unsigned poll = 0; poll < kMailboxPolls; ++poll) {
    // An EC given up on in this scan cycle fails the poll read at once: no stall before it.
    if (EcTimedOut) {
      return EFI_DEVICE_ERROR;
    }
    Stall(kMailboxPollDelay);
    UINT8 pending = 0;
    if (EFI_ERROR(EcRamRead(kEcRamMailboxRequest, &pending))) {
      return EFI_DEVICE_ERROR;
    }
    if (pending == 0) {
      return EFI_SUCCESS;
    }
    Stall(kMailboxPendingDelay);
  }
  EcTimedOut = TRUE;
  return EFI_TIMEOUT;
}

EFI_STATUS EcQueryRevision(UINT8* Revision) {
  const EFI_STATUS status = EcMailboxRequest(kEcRequestRevision);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT8 revision = 0;
  if (EFI_ERROR(EcRamRead(kEcRamMailboxResult, &revision)) || revision == 0) {
    return EFI_DEVICE_ERROR;
  }
  *Revision = revision;
  return EFI_SUCCESS;
}

EFI_STATUS EcReadBatteryId(UINT8 Selector, CHAR16* Text) {
  UINT8 revision = 0;
  if (EFI_ERROR(EcQueryRevision(&revision))) {
    revision = kDigitFormRevision;
  }
  const EFI_STATUS status =
      EcMailboxRequest(static_cast<UINT8>(kEcRequestIdentifyBattery1 + Selector));
  if (EFI_ERROR(status)) {
    return status;
  }
  if (revision >= kRawIdRevision) {
    EcRamReadChars(kEcRamMailboxResult, Text, TRUE, kRawIdBytes);
  } else {
    Text[0] = u'C';
    Text[1] = u'P';
    EcRamReadChars(kEcRamMailboxResult, Text + 2, FALSE, kSerialBytes);
    Text[8] = u'-';
    EcRamReadChars(kEcRamIdSuffix, Text + 9, FALSE, kSuffixBytes);
  }
  Text[kIdTerminator] = 0;
  return EFI_SUCCESS;
}

// A byte whose read fails stands in the text as 0.
void EcRamReadChars(UINT8 Address, CHAR16* Text, BOOLEAN Raw, UINT8 Count) {
  for (UINT8 i = 0; i < Count; ++i) {
    UINT8 value = 0;
    if (EFI_ERROR(EcRamRead(static_cast<UINT8>(Address + i), &value))) {
      value = 0;
    }
    if (Raw != 0) {
      *Text++ = value;
    } else {
      // A nibble above 9 gives one of the characters 0x3A-0x3F.
      *Text++ = static_cast<CHAR16>(kDigitZero + (value >> 4));
      *Text++ = static_cast<CHAR16>(kDigitZero + (value & 0x0F));
    }
  }
}

UINT8 ReadBatteryPresence() {
  PortOut8(kEcWindowIndex, kEcWindowBatteryPresence);
  return PortIn8(kEcWindowData);
}

UINT8 ReadBatteryMarker(UINT8 Selector) {
  UINT8 index = 0;
  if (Selector == 0) {
    index = kEcWindowBattery1Marker;
  } else if (Selector == 1) {
    index = kEcWindowBattery2Marker;
  } else {
    return 0;
  }
  PortOut8(kEcWindowIndex, index);
  return PortIn8(kEcWindowData);
}

// The walk ends at the first 0 of the first string, or after Count characters.
INTN WideStrnCmp(const CHAR16* First, const CHAR16* Second, UINT64 Count) {
  while (*First != 0) {
    if (Count == 0) {
      return 0;
    }
    if (*First != *Second) {
      break;
    }
    ++First;
    ++Second;
    --Count;
  }
  if (Count == 0) {
    return 0;
  }
  return static_cast<INTN>(*First) - static_cast<INTN>(*Second);
}
