// KbcSetupDxe entry: the whole job runs here, once, and nothing is installed. The reported code
// picks the configuration value sent to the keyboard controller; a "Setup" byte can withhold
// it; a marked board code that differs from the reported one raises software SMI 0xC6 unless
// byte-store item 2 already holds its bit.
#include "board/setup_variable.h"
#include "cpu/port_io.h"
#include "hw/lpc.h"
#include "kbc_setup_dxe.h"
#include "startup/module_lib.h"

constinit BOARD_DATA_PROTOCOL* BoardData = nullptr;
constinit BYTE_STORE_PROTOCOL* ByteStore = nullptr;
constinit BOARD_QUERY_PROTOCOL* BoardQuery = nullptr;

namespace {

constexpr UINT16 kQueryFailedCode = 0xFFFF;

// BoardCodeWord: bits 11:0 the board code, bits 15:12 the marker nibble.
constexpr UINT16 kBoardCodeMask = 0x0FFF;
constexpr UINT16 kBoardCodeMarker = 0xF000;

// "Setup" byte 0x116: 0 withholds the configuration value from the controller.
constexpr UINTN kSetupKbcConfigAllowed = 0x116;

// Byte-store item 2: configuration bits the firmware behind the software SMI already knows.
constexpr UINT32 kStoreItemKnownBits = 2;

// The software SMI the firmware behind the board code listens for.
constexpr UINT8 kSwSmiBoardCodeChanged = 0xC6;

// True when "Setup" was read and its byte at 0x116 is 0. A variable that cannot be read, or
// that is too short to hold the byte, withholds nothing.
bool SetupWithholdsConfig() {
  // Zeroed, so that no byte the variable did not fill is ever read as Setup's.
  UINT8 setup[kSetupVariableSize] = {};
  UINTN size = sizeof(setup);
  const EFI_STATUS status =
      LibRuntimeServices->GetVariable(u"Setup", &SETUP_VARIABLE_GUID, nullptr, &size, setup);
  if (EFI_ERROR(status) || size <= kSetupKbcConfigAllowed) {
    return false;
  }
  return setup[kSetupKbcConfigAllowed] == 0;
}

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ModuleLibInit(ImageHandle, SystemTable);

  if (EFI_ERROR(LibBootServices->LocateProtocol(&BOARD_DATA_PROTOCOL_GUID, nullptr,
                                                reinterpret_cast<void**>(&BoardData)))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(LibBootServices->LocateProtocol(&BYTE_STORE_PROTOCOL_GUID, nullptr,
                                                reinterpret_cast<void**>(&ByteStore)))) {
    return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(LibBootServices->LocateProtocol(&BOARD_QUERY_PROTOCOL_GUID, nullptr,
                                                reinterpret_cast<void**>(&BoardQuery)))) {
    return EFI_DEVICE_ERROR;
  }

  UINT64 value = 0;
  if (EFI_ERROR(BoardQuery->QueryBoardValue(BOARD_QUERY_TAG_KBC_CODE, &value, nullptr))) {
    value = kQueryFailedCode;
  }
  UINT16 queriedCode = static_cast<UINT16>(value);

  // The marker is cleared for every later reader, whatever happens below.
  BOARD_DATA_AREA1* area1 = BoardData->BoardDataArea1;
  UINT16 boardCode = area1->BoardCodeWord;
  area1->BoardCodeWord = boardCode & kBoardCodeMask;

  UINT8 codesEqual = (boardCode & kBoardCodeMask) == queriedCode ? 1 : 0;
  UINT8 codeMapped = 0;
  MapCodeToBit(&queriedCode, &codeMapped);

  if (SetupWithholdsConfig()) {
    codeMapped = 0;
    codesEqual = 0;
    area1->KbcConfigByte = static_cast<UINT8>(queriedCode);
  }

  const bool marked = (boardCode & kBoardCodeMarker) == kBoardCodeMarker;
  UINT8 storeMask = 0;
  if (marked) {
    ByteStore->ReadByte(kStoreItemKnownBits, &storeMask);
  }

  UINT8 config = 0;
  if (codeMapped != 0) {
    config = static_cast<UINT8>(queriedCode);
    area1->KbcConfigByte = config;
  }
  if (EFI_ERROR(KbcSendConfig(config))) {
    return EFI_DEVICE_ERROR;
  }

  if (!marked || codesEqual != 0) {
    return EFI_SUCCESS;
  }
  boardCode &= kBoardCodeMask;
  UINT8 boardCodeMapped = 0;
  MapCodeToBit(&boardCode, &boardCodeMapped);
  if (boardCodeMapped != 0 && (boardCode & storeMask) == 0) {
    PortOut8(kApmControlPort, kSwSmiBoardCodeChanged);
  }
  return EFI_SUCCESS;
}
