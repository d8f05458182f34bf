// BOARD_DATA_PROTOCOL: three pointers to board data areas that the producer owns and
// initialises. The modules read and write the fields below in place; the areas are larger than
// the part laid out here.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
struct BOARD_DATA_AREA0 {
  UINT8 Reserved0[0x79];
  UINT8 CardReaderEnable; // 0 = switch the card reader off
};

struct BOARD_DATA_AREA1 {
  UINT8 Reserved0;
  UINT8 KbcConfigByte;
  UINT8 Reserved2[4];
  UINT16 BoardCodeWord;
};

struct BOARD_DATA_AREA2 {
  UINT8 Reserved0[0x90];
  UINT32 FeatureBits;
  UINT8 Reserved94[0x130 - 0x94];
  UINT8 DeviceDetected;
  UINT8 Reserved131[0x147 - 0x131];
  UINT8 BatteryScanDone;
  UINT8 BatteryMatchFlags;
};
#pragma pack(pop)

static_assert(offsetof(BOARD_DATA_AREA0, CardReaderEnable) == 0x79);
static_assert(offsetof(BOARD_DATA_AREA1, KbcConfigByte) == 1);
static_assert(offsetof(BOARD_DATA_AREA1, BoardCodeWord) == 6);
static_assert(offsetof(BOARD_DATA_AREA2, FeatureBits) == 0x90);
static_assert(offsetof(BOARD_DATA_AREA2, DeviceDetected) == 0x130);
static_assert(offsetof(BOARD_DATA_AREA2, BatteryScanDone) == 0x147);
static_assert(offsetof(BOARD_DATA_AREA2, BatteryMatchFlags) == 0x148);

struct BOARD_DATA_PROTOCOL {
  BOARD_DATA_AREA0* BoardDataArea0;
  BOARD_DATA_AREA1* BoardDataArea1;
  BOARD_DATA_AREA2* BoardDataArea2;
};

#if defined(__x86_64__)
static_assert(offsetof(BOARD_DATA_PROTOCOL, BoardDataArea0) == 0);
static_assert(offsetof(BOARD_DATA_PROTOCOL, BoardDataArea1) == 8);
static_assert(offsetof(BOARD_DATA_PROTOCOL, BoardDataArea2) == 16);
#endif

inline constexpr EFI_GUID BOARD_DATA_PROTOCOL_GUID = {
    0x24B2A680, 0xA9B1, 0x4897, {0xB1, 0x99, 0xBD, 0xDA, 0x60, 0x34, 0x44, 0xE2}};
