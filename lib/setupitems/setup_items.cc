#include "setupitems/setup_items.h"

#include "board/setup_variable.h"
#include "hwaccess/byte_range.h"
#include "uefi/device_path.h"
#include "uefi/type_utils.h"

constinit SMM_VARIABLE_PROTOCOL* SetupVariableProtocol = nullptr;

namespace {

// ---- Channels: the variables the setup options live in.

constexpr INT32 kChSetup = 0;
constexpr INT32 kChSystem = 1;
constexpr INT32 kChPbaStatus = 2;
constexpr INT32 kChPlatformLang = 3;
constexpr INT32 kChPurgelock = 4;
constexpr INT32 kChAmtSetup = 5;
constexpr INT32 kChAtSetup = 6;
constexpr INT32 kChPchProtocolSetup = 7;
constexpr INT32 kChPchPpiSetup = 8;
constexpr INT32 kChSaPpiSetup = 9;
constexpr INT32 kChSaProtocolSetup = 10;
constexpr INT32 kChCpuProtocolSetup = 11;
constexpr INT32 kChCpuPpiSetup = 12;
constexpr INT32 kChSecureBootOption = 13;
constexpr INT32 kSetupChannelCount = 14;
// The channel of the end row: no variable.
constexpr INT32 kChNone = 14;

// One SMRAM copy per channel, exactly the variable's size. The platform language starts as
// "en-US" so that the language index reads 0 before the variable was ever seen.
constinit UINT8 SetupData[301] = {};
constinit UINT8 SystemData[70] = {};
constinit UINT8 PbaStatusData[12] = {};
constinit UINT8 PlatformLangData[43] = {'e', 'n', '-', 'U', 'S'};
constinit UINT8 PurgelockData[19] = {};
constinit UINT8 AmtSetupData[39] = {};
constinit UINT8 AtSetupData[32] = {};
constinit UINT8 PchProtocolSetupData[631] = {};
constinit UINT8 PchPpiSetupData[77] = {};
constinit UINT8 SaPpiSetupData[287] = {};
constinit UINT8 SaProtocolSetupData[61] = {};
constinit UINT8 CpuProtocolSetupData[188] = {};
constinit UINT8 CpuPpiSetupData[54] = {};
constinit UINT8 SecureBootOptionData[1] = {};

struct SETUP_CHANNEL {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT16 Size; // of the variable, of the copy, and the DataSize of every GetVariable
  UINT8* Data;
};

constexpr SETUP_CHANNEL SetupChannel[kSetupChannelCount] = {
    {u"Setup", &SETUP_VARIABLE_GUID, sizeof(SetupData), SetupData},
    {u"System", &SYSTEM_VARIABLE_GUID, sizeof(SystemData), SystemData},
    {u"PbaStatusVar", &PBA_STATUS_VARIABLE_GUID, sizeof(PbaStatusData), PbaStatusData},
    {u"PlatformLang", &EFI_GLOBAL_VARIABLE_GUID, sizeof(PlatformLangData), PlatformLangData},
    {u"PurgelockVar", &PURGELOCK_VARIABLE_GUID, sizeof(PurgelockData), PurgelockData},
    {u"AmtSetup", &AMT_SETUP_VARIABLE_GUID, sizeof(AmtSetupData), AmtSetupData},
    {u"AtSetup", &AT_SETUP_VARIABLE_GUID, sizeof(AtSetupData), AtSetupData},
    {u"PchProtocolSetupVar", &PCH_PROTOCOL_SETUP_VARIABLE_GUID, sizeof(PchProtocolSetupData),
     PchProtocolSetupData},
    {u"PchPpiSetupVar", &PCH_PPI_SETUP_VARIABLE_GUID, sizeof(PchPpiSetupData), PchPpiSetupData},
    {u"SaPpiSetupVar", &SA_PPI_SETUP_VARIABLE_GUID, sizeof(SaPpiSetupData), SaPpiSetupData},
    {u"SaProtocolSetupVar", &SA_PROTOCOL_SETUP_VARIABLE_GUID, sizeof(SaProtocolSetupData),
     SaProtocolSetupData},
    {u"CpuProtocolSetupVar", &CPU_PROTOCOL_SETUP_VARIABLE_GUID, sizeof(CpuProtocolSetupData),
     CpuProtocolSetupData},
    {u"CpuPpiSetupVar", &CPU_PPI_SETUP_VARIABLE_GUID, sizeof(CpuPpiSetupData), CpuPpiSetupData},
    {u"SecureBootOption", &SECURE_BOOT_OPTION_VARIABLE_GUID, sizeof(SecureBootOptionData),
     SecureBootOptionData},
};

static_assert(SetupChannel[kChSetup].Size == 301 && SetupChannel[kChSystem].Size == 70 &&
              SetupChannel[kChPbaStatus].Size == 12 && SetupChannel[kChPlatformLang].Size == 43 &&
              SetupChannel[kChPurgelock].Size == 19 && SetupChannel[kChAmtSetup].Size == 39 &&
              SetupChannel[kChAtSetup].Size == 32 &&
              SetupChannel[kChPchProtocolSetup].Size == 631 &&
              SetupChannel[kChPchPpiSetup].Size == 77 && SetupChannel[kChSaPpiSetup].Size == 287 &&
              SetupChannel[kChSaProtocolSetup].Size == 61 &&
              SetupChannel[kChCpuProtocolSetup].Size == 188 &&
              SetupChannel[kChCpuPpiSetup].Size == 54 &&
              SetupChannel[kChSecureBootOption].Size == 1);

// Set once a channel's copy is current: after a successful read, or after the store created the
// variable itself. Never cleared.
constinit BOOLEAN ChannelLoaded[kSetupChannelCount] = {};

// Attributes of the variable the last GetVariable returned, shared by every channel; a default
// the store creates is written with whatever this holds then.
constinit UINT32 SetupVarAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The platform languages the language index counts; an unknown language gets the list length.
constexpr const CHAR8* LanguageList[] = {"en-US", "ja-JP"};

// ---- Items.

struct SETUP_ITEM_ROW {
  UINT32 Id;
  UINT32 Channel;
  UINT16 Offset;
  UINT8 Size;
  UINT8 Zero;
};
static_assert(sizeof(SETUP_ITEM_ROW) == 12);
static_assert(FIELD_OFFSET(SETUP_ITEM_ROW, Id) == 0);
static_assert(FIELD_OFFSET(SETUP_ITEM_ROW, Channel) == 4);
static_assert(FIELD_OFFSET(SETUP_ITEM_ROW, Offset) == 8);
static_assert(FIELD_OFFSET(SETUP_ITEM_ROW, Size) == 10);
static_assert(FIELD_OFFSET(SETUP_ITEM_ROW, Zero) == 11);

constexpr SetupItemId kSetupItemLanguage = 116;
constexpr SetupItemId kSetupItemEnd = 117;

// Row k is item k. The language index has no bytes of its own; the end row closes the walk.
constexpr SETUP_ITEM_ROW SetupItemTable[] = {
    {0, kChSetup, 0x105, 1, 0},
    {1, kChAmtSetup, 0x007, 1, 0},
    {2, kChSetup, 0x10A, 1, 0},
    {3, kChSetup, 0x121, 1, 0},
    {4, kChSetup, 0x0E6, 1, 0},
    {5, kChSetup, 0x0E8, 1, 0},
    {6, kChSystem, 0x000, 1, 0},
    {7, kChAmtSetup, 0x014, 1, 0},
    {8, kChCpuProtocolSetup, 0x011, 1, 0},
    {9, kChSetup, 0x0F9, 1, 0},
    {10, kChSetup, 0x0FA, 1, 0},
    {11, kChSetup, 0x0FB, 1, 0},
    {12, kChSetup, 0x0FC, 1, 0},
    {13, kChSetup, 0x044, 1, 0},
    {14, kChSetup, 0x10B, 1, 0},
    {15, kChSetup, 0x11E, 1, 0},
    {16, kChSetup, 0x100, 1, 0},
    {17, kChSetup, 0x0EC, 1, 0},
    {18, kChSetup, 0x0E3, 1, 0},
    {19, kChSetup, 0x107, 1, 0},
    {20, kChCpuProtocolSetup, 0x000, 1, 0},
    {21, kChSetup, 0x0EA, 1, 0},
    {22, kChAtSetup, 0x001, 1, 0},
    {23, kChCpuPpiSetup, 0x005, 1, 0},
    {24, kChSaProtocolSetup, 0x000, 1, 0},
    {25, kChSetup, 0x103, 1, 0},
    {26, kChPchProtocolSetup, 0x001, 1, 0},
    {27, kChSetup, 0x0FF, 1, 0},
    {28, kChSetup, 0x0FE, 1, 0},
    {29, kChSetup, 0x0FD, 1, 0},
    {30, kChSystem, 0x007, 1, 0},
    {31, kChSetup, 0x0ED, 1, 0},
    {32, kChSetup, 0x0F4, 1, 0},
    {33, kChSetup, 0x0F5, 1, 0},
    {34, kChSetup, 0x0E1, 1, 0},
    {35, kChSetup, 0x108, 1, 0},
    {36, kChSetup, 0x109, 1, 0},
    {37, kChSetup, 0x04B, 1, 0},
    {38, kChSetup, 0x0E4, 1, 0},
    {39, kChPchProtocolSetup, 0x003, 1, 0},
    {40, kChSetup, 0x012, 1, 0},
    {41, kChSetup, 0x110, 1, 0},
    {42, kChSetup, 0x0EF, 1, 0},
    {43, kChSetup, 0x0F0, 1, 0},
    {44, kChSetup, 0x0F2, 1, 0},
    {45, kChSetup, 0x0F1, 1, 0},
    {46, kChCpuProtocolSetup, 0x01A, 1, 0},
    {47, kChSetup, 0x10F, 1, 0},
    {48, kChAmtSetup, 0x008, 1, 0},
    {49, kChSystem, 0x01B, 1, 0},
    {50, kChSetup, 0x111, 1, 0},
    {51, kChCpuProtocolSetup, 0x003, 1, 0},
    {52, kChSetup, 0x0E7, 1, 0},
    {53, kChSetup, 0x0E5, 1, 0},
    {54, kChSetup, 0x0E2, 1, 0},
    {55, kChSetup, 0x0E9, 1, 0},
    {56, kChSetup, 0x0EB, 1, 0},
    {57, kChSetup, 0x0EE, 1, 0},
    {58, kChSetup, 0x112, 1, 0},
    {59, kChSetup, 0x11A, 1, 0},
    {60, kChSetup, 0x113, 1, 0},
    {61, kChAmtSetup, 0x002, 1, 0},
    {62, kChSetup, 0x114, 1, 0},
    {63, kChSetup, 0x0AB, 1, 0},
    {64, kChSetup, 0x116, 1, 0},
    {65, kChSetup, 0x115, 1, 0},
    {66, kChSetup, 0x117, 1, 0},
    {67, kChSetup, 0x118, 1, 0},
    {68, kChSystem, 0x005, 1, 0},
    {69, kChSystem, 0x01F, 1, 0},
    {70, kChSystem, 0x02A, 1, 0},
    {71, kChSystem, 0x028, 1, 0},
    {72, kChSystem, 0x029, 1, 0},
    {73, kChSetup, 0x119, 1, 0},
    {74, kChSetup, 0x120, 1, 0},
    {75, kChSetup, 0x0B3, 1, 0},
    {76, kChSetup, 0x11B, 1, 0},
    {77, kChSetup, 0x122, 1, 0},
    {78, kChSystem, 0x032, 1, 0},
    {79, kChSystem, 0x02F, 1, 0},
    {80, kChSystem, 0x033, 1, 0},
    {81, kChSystem, 0x00C, 1, 0},
    {82, kChPurgelock, 0x012, 1, 0},
    {83, kChPurgelock, 0x003, 1, 0},
    {84, kChPurgelock, 0x002, 1, 0},
    {85, kChPurgelock, 0x004, 1, 0},
    {86, kChPurgelock, 0x005, 1, 0},
    {87, kChPurgelock, 0x001, 1, 0},
    {88, kChPurgelock, 0x006, 1, 0},
    {89, kChSystem, 0x010, 1, 0},
    {90, kChSystem, 0x035, 1, 0},
    {91, kChSystem, 0x031, 1, 0},
    {92, kChSystem, 0x030, 1, 0},
    {93, kChSystem, 0x034, 1, 0},
    {94, kChPbaStatus, 0x00B, 1, 0},
    {95, kChSystem, 0x00B, 1, 0},
    {96, kChSystem, 0x036, 1, 0},
    {97, kChSecureBootOption, 0x000, 1, 0},
    {98, kChSetup, 0x0D1, 1, 0},
    {99, kChSetup, 0x0D2, 1, 0},
    {100, kChSetup, 0x0D3, 1, 0},
    {101, kChSetup, 0x0D4, 1, 0},
    {102, kChSetup, 0x0D5, 1, 0},
    {103, kChSetup, 0x0D6, 1, 0},
    {104, kChSetup, 0x0D7, 2, 0},
    {105, kChSetup, 0x0D9, 2, 0},
    {106, kChSetup, 0x0DB, 2, 0},
    {107, kChSetup, 0x0DD, 1, 0},
    {108, kChSetup, 0x0DE, 1, 0},
    {109, kChSetup, 0x0DF, 1, 0},
    {110, kChSetup, 0x0E0, 1, 0},
    {111, kChSystem, 0x02E, 1, 0},
    {112, kChSystem, 0x037, 1, 0},
    {113, kChSystem, 0x038, 1, 0},
    {114, kChSystem, 0x039, 1, 0},
    {115, kChSetup, 0x04E, 1, 0},
    {116, kChPlatformLang, 0x000, 0, 0},
    {117, kChNone, 0x000, 0, 0},
};

consteval bool SetupItemTableIsSound() {
  if (ArrayCount(SetupItemTable) != kSetupItemEnd + 1) {
    return false;
  }
  for (UINT32 k = 0; k < ArrayCount(SetupItemTable); ++k) {
    const SETUP_ITEM_ROW& row = SetupItemTable[k];
    if (row.Id != k || row.Zero != 0) {
      return false;
    }
    const bool word = k >= 104 && k <= 106;
    const UINT8 size = (k == kSetupItemLanguage || k == kSetupItemEnd) ? 0 : (word ? 2 : 1);
    if (row.Size != size) {
      return false;
    }
    if (k == kSetupItemEnd) {
      if (row.Channel != static_cast<UINT32>(kChNone)) {
        return false;
      }
    } else if (row.Channel >= static_cast<UINT32>(kSetupChannelCount) ||
               row.Offset + row.Size > SetupChannel[row.Channel].Size) {
      return false;
    }
  }
  return SetupItemTable[kSetupItemLanguage].Channel == static_cast<UINT32>(kChPlatformLang);
}
static_assert(SetupItemTableIsSound(),
              "row k is item k, sized as its item, and lies inside its channel");

// Compares two zero-terminated ASCII strings with 'a'-'z' folded to upper case: -1, 0 or 1 as
// a orders before, equal to or after b, comparing characters as signed bytes. It stops at the
// first difference, so it never reads past the end of the shorter string.
INT32 AsciiCaselessCompare(const CHAR8* a, const CHAR8* b) {
  for (UINTN i = 0;; ++i) {
    if (a[i] == 0 && b[i] == 0) {
      return 0;
    }
    INT8 ca = static_cast<INT8>(a[i]);
    INT8 cb = static_cast<INT8>(b[i]);
    if (ca >= 'a' && ca <= 'z') {
      ca = static_cast<INT8>(ca - 'a' + 'A');
    }
    if (cb >= 'a' && cb <= 'z') {
      cb = static_cast<INT8>(cb - 'a' + 'A');
    }
    if (ca > cb) {
      return 1;
    }
    if (ca < cb) {
      return -1;
    }
  }
}

// Refreshes a channel's copy from its variable when asked to (UseCache FALSE) or when it was
// never loaded, then hands out Size bytes at Offset, or for the platform language one byte: the
// language index.
EFI_STATUS ReadSetupChannel(INT32 Channel, UINT16 Offset, UINT8 Size, UINT8* Buffer,
                            BOOLEAN UseCache) {
  if (Channel < 0 || Channel >= kSetupChannelCount) {
    return EFI_UNSUPPORTED;
  }
  const SETUP_CHANNEL& channel = SetupChannel[Channel];

  if (!UseCache || !ChannelLoaded[Channel]) {
    if (SetupVariableProtocol == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // Always the channel's own size: whatever size the variable really has, the copy is never
    // written past its end, and the size handed back is not used.
    UINTN dataSize = channel.Size;
    EFI_STATUS status = SetupVariableProtocol->GetVariable(
        channel.Name, channel.Guid, &SetupVarAttributes, &dataSize, channel.Data);
    if (!EFI_ERROR(status)) {
      // "PbaStatusVar" is never served from the copy while it exists and reads.
      if (Channel != kChPbaStatus) {
        ChannelLoaded[Channel] = TRUE;
      }
    } else if (Channel != kChPbaStatus && Channel != kChPurgelock) {
      return status;
    } else {
      // These two are created zero-filled when they cannot be read: absent, unreadable, or
      // larger than the channel, which replaces them with a value of exactly the channel's
      // size.
      ClearBytes(channel.Data, channel.Size);
      status = SetupVariableProtocol->SetVariable(channel.Name, channel.Guid, SetupVarAttributes,
                                                  channel.Size, channel.Data);
      if (EFI_ERROR(status)) {
        return status;
      }
      ChannelLoaded[Channel] = TRUE;
    }
  }

  if (Channel == kChPlatformLang) {
    UINT8 index = 0;
    while (index < ArrayCount(LanguageList) &&
           AsciiCaselessCompare(reinterpret_cast<const CHAR8*>(channel.Data),
                                LanguageList[index]) != 0) {
      ++index;
    }
    Buffer[0] = index;
    return EFI_SUCCESS;
  }

  for (UINT8 i = 0; i < Size; ++i) {
    Buffer[i] = channel.Data[Offset + i];
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadItem(SetupItemId Id, void* Buffer, UINT8 Size, BOOLEAN UseCache) {
  // The match comes before the end test, so the end row itself is found for its own id.
  const SETUP_ITEM_ROW* row = SetupItemTable;
  while (row->Id != Id) {
    if (row->Id == kSetupItemEnd) {
      return EFI_UNSUPPORTED;
    }
    ++row;
  }
  if (row->Size != Size && row->Id != kSetupItemLanguage) {
    return EFI_UNSUPPORTED;
  }
  const EFI_STATUS status = ReadSetupChannel(static_cast<INT32>(row->Channel), row->Offset,
                                             row->Size, static_cast<UINT8*>(Buffer), UseCache);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

} // namespace

EFI_STATUS ReadSetupItem(SetupItemId Id, void* Buffer, UINT8 Size) {
  return ReadItem(Id, Buffer, Size, FALSE);
}

EFI_STATUS ReadSetupItemCached(SetupItemId Id, void* Buffer, UINT8 Size) {
  return ReadItem(Id, Buffer, Size, TRUE);
}
