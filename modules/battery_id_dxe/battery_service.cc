// BATTERY_ID_PROTOCOL.QueryBatteryMatch: the board gate, the one-time scan of both batteries in
// a window that ends about 8 s after the ACPI PM timer last passed 0, and the answer from the
// match flags the scan keeps in BoardDataArea2.
#include "battery_id_dxe.h"
#include "cpu/port_io.h"
#include "hw/acpi_pm.h"
#include "hw/ec_window.h"
#include "startup/module_lib.h"

namespace {

// ---- ACPI PM timer: 3.579545 MHz, 65,536 ticks are 18.308 ms.
constexpr UINT32 kTimerTicksPerStep = 65'536;
constexpr UINT32 kStepMicroseconds = 18'308;

// ---- Scan window.
constexpr UINT32 kWindowEndMilliseconds = 8'000;
// Cycles in a row in which the EC timed out before the scan stops asking it.
constexpr UINT32 kEcTimeoutCyclesToGiveUp = 2;
constexpr UINT32 kCycleMilliseconds = 10;
constexpr UINTN kCycleMicroseconds = 10'000;

// ---- Query types and BatteryMatchFlags.
constexpr UINT64 kEitherBattery = 0;
constexpr UINT64 kBattery1 = 1;
constexpr UINT64 kBattery2 = 2;
constexpr UINT8 kBattery1Matched = 0x01;
constexpr UINT8 kBattery2Matched = 0x02;

// The reference identification: its first nine characters on an EC of revision 3 and above,
// the marker byte on an older one.
constexpr UINT8 kRawIdRevision = 3;
constexpr CHAR16 kReferenceId[] = u"CP999999-";
constexpr UINT64 kReferenceIdLength = 9;
constexpr UINTN kIdBufferLength = 16;
constexpr UINT8 kReferenceMarker = 0xF0;

// The presence bit and selector of battery Type (1 or 2); false for any other type.
bool BatterySlot(UINT64 Type, UINT8* PresentBit, UINT8* Selector) {
  if (Type == kBattery1) {
    *PresentBit = kEcWindowBattery1Present;
    *Selector = 0;
    return true;
  }
  if (Type == kBattery2) {
    *PresentBit = kEcWindowBattery2Present;
    *Selector = 1;
    return true;
  }
  return false;
}

bool BatteryMatches(UINT64 Type) {
  UINT8 revision = 0;
  const EFI_STATUS status = EcQueryRevision(&revision);
  UINT8 presentBit = 0;
  UINT8 selector = 0;
  if (!BatterySlot(Type, &presentBit, &selector)) {
    return false;
  }
  if ((ReadBatteryPresence() & presentBit) == 0) {
    return false;
  }
  if (!EFI_ERROR(status) && revision >= kRawIdRevision) {
    CHAR16 text[kIdBufferLength] = {};
    if (EFI_ERROR(EcReadBatteryId(selector, text))) {
      return false;
    }
    return WideStrnCmp(text, kReferenceId, kReferenceIdLength) == 0;
  }
  // A failed revision query or an older EC: the marker byte stands for the identification.
  return ReadBatteryMarker(selector) == kReferenceMarker;
}

// Scan cycles left in the window: the timer reading gives the milliseconds since the count last
// passed 0. A 24-bit counter gives at most 4,668 ms, so 333 to 800 cycles. A counter wider than
// 24 bits can read past the window's end; the window has passed then, and no cycle runs.
UINT32 ScanCycles(UINT32 TimerCount) {
  const UINT32 elapsed = TimerCount / kTimerTicksPerStep * kStepMicroseconds / 1'000;
  if (elapsed >= kWindowEndMilliseconds) {
    return 0;
  }
  return (kWindowEndMilliseconds - elapsed) / kCycleMilliseconds;
}

// Tests both batteries, battery 1 first, every 10 ms until one matches or the window ends.
// The time the EC transactions take is not counted against the window. A cycle in which the EC
// timed out tests what it can without the EC; the next cycle asks the EC again, unless it has
// timed out in two cycles in a row: a dead EC costs two budgets, not one per cycle.
void RunBatteryScan(BOARD_DATA_AREA2* Area) {
  EcTimedOut = FALSE;
  UINT32 timedOutCycles = 0;
  Area->BatteryMatchFlags = 0;
  const UINT32 count = PortIn32(kPmTimerPort);
  UINT32 cycles = ScanCycles(count);
  while (cycles > 0) {
    // The EC timed out in the cycle before: ask it again, unless that was the second in a row.
    if (EcTimedOut == FALSE) {
      timedOutCycles = 0;
    } else if (timedOutCycles + 1 < kEcTimeoutCyclesToGiveUp) {
      ++timedOutCycles;
      EcTimedOut = FALSE;
    }
    LibBootServices->Stall(kCycleMicroseconds);
    --cycles;
    if (BatteryMatches(kBattery1)) {
      Area->BatteryMatchFlags |= kBattery1Matched;
    }
    if (BatteryMatches(kBattery2)) {
      Area->BatteryMatchFlags |= kBattery2Matched;
    }
    if (Area->BatteryMatchFlags != 0) {
      break;
    }
  }
  Area->BatteryScanDone = 1;
}

} // namespace

UINT8 EFIAPI QueryBatteryMatch(UINT64 Type) {
  // Only a zero answer closes the gate; the two outputs carry nothing this driver uses.
  UINT64 output = 0;
  UINT64 output2 = 0;
  if (BoardQuery->QueryBoardValue(BOARD_QUERY_TAG_BATTERY_GATE, &output, &output2) == 0) {
    return 0;
  }
  BOARD_DATA_AREA2* area = BoardData->BoardDataArea2;
  // The scan runs once per boot, whichever module marked it done.
  if (area->BatteryScanDone == 0) {
    RunBatteryScan(area);
  }
  const UINT8 flags = area->BatteryMatchFlags;
  switch (Type) {
  case kEitherBattery:
    return flags & (kBattery1Matched | kBattery2Matched);
  case kBattery1:
    return flags & kBattery1Matched;
  case kBattery2:
    return flags & kBattery2Matched;
  default:
    return 0;
  }
}
