// The card reader's vendor configuration registers, programmed under its write lock with the
// root port's command register opened for the length of the sequence.
#include "board/board_settings.h"
#include "card_reader_dxe.h"
#include "hwaccess/direct_access.h"

namespace {

constexpr UINT32 kBusShift = 20;
constexpr UINT32 kFunctionShift = 12;
constexpr UINT32 kFunctionMask = 0x7;

// Root-port command register: I/O space, memory space and bus master enables.
constexpr UINT32 kRootPortCommand = 0x04;
constexpr UINT32 kCommandIoMemoryBusMaster = 0x00000007;

// Card-reader registers.
constexpr UINT32 kCrIdentity = 0x00;
constexpr UINT32 kCrSubsystemId = 0x2C;      // function 1
constexpr UINT32 kCrSubsystemIdWrite = 0x40; // function 0
constexpr UINT32 kCrConfig90 = 0x90;
constexpr UINT32 kCrLock = 0xD0; // function 0, bit 31: vendor write lock
constexpr UINT32 kCrConfigD8 = 0xD8;
constexpr UINT32 kCrConfigE8 = 0xE8;
constexpr UINT32 kCrConfigF0 = 0xF0;
constexpr UINT32 kCrConfigF4 = 0xF4;

constexpr UINT32 kLockClear = 0x7FFFFFFF;
constexpr UINT32 kLockSet = 0x80000000;
constexpr UINT32 kF4Bits19To18Clear = 0xFFF3FFFF;
constexpr UINT32 kF4Bits19To18Is10b = 0x00080000;
constexpr UINT32 kD8Bit30 = 0x40000000;
constexpr UINT32 kE8Bits3To2Clear = 0xFFFFFFF3;
constexpr UINT32 kF4Bits13To10Clear = 0xFFFFC3FF;
constexpr UINT32 kF4Bits13To10Is1101b = 0x00003400;
constexpr UINT32 k90Bits1To0 = 0x00000003;
constexpr UINT32 kF4Bit1 = 0x00000002;
constexpr UINT32 k90Bit8 = 0x00000100;
constexpr UINT32 k90Bit8Clear = 0xFFFFFEFF;
constexpr UINT32 kF0Bits14To12 = 0x00007000;

UINT32 CardReaderRegister(UINT32 Function, UINT32 Register) {
  return ((CardReaderBus & 0xFF) << kBusShift) | (Function << kFunctionShift) | Register;
}

} // namespace

UINT32 RootPortRegister(UINT32 Register) {
  return kRootPortLinearBase | ((RootPortFunction & kFunctionMask) << kFunctionShift) | Register;
}

UINT32 CardReaderFn0(UINT32 Register) {
  return CardReaderRegister(0, Register);
}

UINT32 CardReaderFn1(UINT32 Register) {
  return CardReaderRegister(1, Register);
}

BOOLEAN CardReaderIdentified() {
  return PciDirectRead32(CardReaderFn0(kCrIdentity)) == kCardReaderIdentity;
}

void ConfigureCardReader() {
  const UINT32 savedCommand = PciDirectRead32(RootPortRegister(kRootPortCommand));
  PciDirectWrite32(RootPortRegister(kRootPortCommand), savedCommand | kCommandIoMemoryBusMaster);

  PciDirectMaskBits32(CardReaderFn0(kCrLock), kLockClear);
  PciDirectWrite32(CardReaderFn0(kCrSubsystemIdWrite), CardReaderSubsystemIdFn0);
  PciDirectWrite32(CardReaderFn1(kCrSubsystemId), CardReaderSubsystemIdFn1);
  PciDirectMaskSetBits32(CardReaderFn0(kCrConfigF4), kF4Bits19To18Clear, kF4Bits19To18Is10b);
  PciDirectSetBits32(CardReaderFn0(kCrConfigD8), kD8Bit30);
  PciDirectMaskBits32(CardReaderFn0(kCrConfigE8), kE8Bits3To2Clear);
  PciDirectMaskSetBits32(CardReaderFn0(kCrConfigF4), kF4Bits13To10Clear, kF4Bits13To10Is1101b);
  PciDirectSetBits32(CardReaderFn0(kCrConfig90), k90Bits1To0);
  PciDirectSetBits32(CardReaderFn1(kCrConfig90), k90Bits1To0);
  PciDirectSetBits32(CardReaderFn0(kCrConfigF4), kF4Bit1);
  PciDirectSetBits32(CardReaderFn0(kCrConfig90), k90Bit8);
  PciDirectMaskBits32(CardReaderFn1(kCrConfig90), k90Bit8Clear);
  PciDirectSetBits32(CardReaderFn0(kCrConfigF0), kF0Bits14To12);
  PciDirectSetBits32(CardReaderFn0(kCrLock), kLockSet);

  // The whole dword goes back as read, status half included.
  PciDirectWrite32(RootPortRegister(kRootPortCommand), savedCommand);
}
