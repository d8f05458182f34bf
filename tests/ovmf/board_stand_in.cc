// Board stand-in for the OVMF run: a DXE driver that produces in the real firmware core what
// the notebook board's own firmware would produce for the modules.
//
// - the board protocols (board data, board query, byte store, device identifiers, board
//   signal) and the board data areas, in boot-services memory;
// - the setup channels as real UEFI variables, written through the runtime SetVariable;
// - a Framework SMM base protocol: Register loads the registering image a second time through
//   the core's LoadImage and starts it with StartImage, and InSmm answers TRUE while that copy's
//   entry runs; GetSmstLocation hands out an SMM system table whose SmmIo makes real port and
//   memory accesses;
// - SMM_VARIABLE_PROTOCOL over the core's runtime variable services, the boot-script save
//   protocol, and the status-code/hook pair of the SMM bootstrap.
//
// - a watch on the core's dispatch of a firmware volume: while the runner has the core
//   dispatch the platform volume, the stand-in notes when each driver from it starts and which
//   protocols it installs (see "Watching" below).
//
// QEMU's q35 has no SMRAM for us: the "SMRAM copy" is an ordinary second image, and every
// SmmIo access is made directly by the processor.
#include "board/board_data.h"
#include "board/board_query.h"
#include "board/board_settings.h"
#include "board/board_signal.h"
#include "board/byte_store.h"
#include "board/device_id.h"
#include "board/setup_variable.h"
#include "board/smm_lib_hook.h"
#include "board/smm_variable.h"
#include "board/status_code.h"
#include "cpu/port_io.h"
#include "stand_in_log.h"
#include "startup/module_lib.h"
#include "uefi/uefi.h"

namespace {

constexpr EFI_MEMORY_TYPE kEfiBootServicesData = 4;
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// ---- Board data areas: the producer owns more than the modules' fields.
constexpr UINTN kArea0Size = 0x100;
constexpr UINTN kArea1Size = 0x40;
constexpr UINTN kArea2Size = 0x200;
static_assert(sizeof(BOARD_DATA_AREA0) <= kArea0Size && sizeof(BOARD_DATA_AREA1) <= kArea1Size &&
              sizeof(BOARD_DATA_AREA2) <= kArea2Size);

// The card reader is wanted on: with a card reader present, CardReaderSmm would leave its root
// port on and record nothing in the S3 script. QEMU has none anyway.
constexpr UINT8 kCardReaderOn = 1;
// The keyboard code the board data still records from the last boot (marked with 0xF), and the
// one the board reports now. They differ, and the board code 0x412 maps to bit 0x40.
constexpr UINT16 kRecordedBoardCode = 0xF412;
constexpr UINT64 kReportedKbcCode = 0x0411;
// Byte-store item 2 holds bit 0x40, which keeps KbcSetupDxe from raising the software SMI
// (0xC6 to port 0xB2): on QEMU that port is the ICH9's APM control port.
constexpr UINT32 kStoreKbcMask = 2;
constexpr UINT8 kStoreKbcMaskValue = 0x40;
// The battery gate answers non-zero: the first battery query scans.
constexpr UINT64 kBatteryGateOpen = 1;
// DEVICE_ID_PROTOCOL selector of the flagged device.
constexpr UINT8 kFlaggedDeviceSelector = 10;
constexpr UINTN kByteStoreItems = 256;

// ---- "Setup" bytes the modules read.
constexpr UINTN kSetupLanDisabled = 0xFF;           // item 27: 0 = LAN enabled
constexpr UINTN kSetupWakeFromS5 = 0xE5;            // item 53
constexpr UINTN kSetupWakeNoBoardArm = 0xE2;        // item 54
constexpr UINTN kSetupPmeWakeNoBoardArm = 0xE4;     // item 38
constexpr UINTN kSetupKbcConfigAllowed = 0x116;     // 0 withholds the keyboard configuration
constexpr UINTN kSetupDeviceIndicationsOff = 0x11B; // 0 lets the device flag mark board data

struct SetupChannel {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINTN Size;
};

// The setup channels the board's setup writes. "PlatformLang" is the core's own variable, and
// "PbaStatusVar" and "PurgelockVar" are left to the setup item store to create.
constexpr SetupChannel kSetupChannels[] = {
    {u"Setup", &SETUP_VARIABLE_GUID, kSetupVariableSize},
    {u"System", &SYSTEM_VARIABLE_GUID, 70},
    {u"AmtSetup", &AMT_SETUP_VARIABLE_GUID, 39},
    {u"AtSetup", &AT_SETUP_VARIABLE_GUID, 32},
    {u"PchProtocolSetupVar", &PCH_PROTOCOL_SETUP_VARIABLE_GUID, 631},
    {u"PchPpiSetupVar", &PCH_PPI_SETUP_VARIABLE_GUID, 77},
    {u"SaPpiSetupVar", &SA_PPI_SETUP_VARIABLE_GUID, 287},
    {u"SaProtocolSetupVar", &SA_PROTOCOL_SETUP_VARIABLE_GUID, 61},
    {u"CpuProtocolSetupVar", &CPU_PROTOCOL_SETUP_VARIABLE_GUID, 188},
    {u"CpuPpiSetupVar", &CPU_PPI_SETUP_VARIABLE_GUID, 54},
    {u"SecureBootOption", &SECURE_BOOT_OPTION_VARIABLE_GUID, 1},
};
constexpr UINTN kLargestChannel = 631;

constinit EFI_HANDLE StandInImage = nullptr;
constinit STAND_IN_LOG_PROTOCOL Log = {};
// Non-zero while Register starts an SMRAM copy: InSmm answers TRUE for code running then.
constinit UINT32 SmmDepth = 0;
constinit UINT8 StoreItems[kByteStoreItems] = {};
constinit UINT8 ChannelBuffer[kLargestChannel] = {};

// ---- Which firmware file an image came from.

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) | static_cast<UINTN>(Node->Length[1]) << 8;
}

// An image the core loaded from a firmware volume carries, as its file path, the volume file's
// node: the file's GUID. Any other image (from the FAT volume, or built into the core) has none.
bool FileOfImage(const EFI_LOADED_IMAGE_PROTOCOL& Image, EFI_GUID* File) {
  constexpr UINTN kFileNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
  constexpr UINTN kMaxNodes = 16;
  const auto* node = reinterpret_cast<const UINT8*>(Image.FilePath);
  for (UINTN i = 0; node != nullptr && i < kMaxNodes; ++i) {
    const auto* header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node);
    const UINTN length = NodeLength(header);
    if (header->Type == END_DEVICE_PATH_TYPE || length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    if (header->Type == MEDIA_DEVICE_PATH && header->SubType == MEDIA_PIWG_FW_FILE_DP &&
        length >= kFileNodeLength) {
      auto* out = reinterpret_cast<UINT8*>(File);
      for (UINTN b = 0; b < sizeof(EFI_GUID); ++b) {
        out[b] = node[sizeof(EFI_DEVICE_PATH_PROTOCOL) + b];
      }
      return true;
    }
    node += length;
  }
  return false;
}

// ---- SMM CPU I/O: real port and memory accesses.

UINTN WidthBytes(EFI_SMM_IO_WIDTH Width) {
  return static_cast<UINTN>(1) << Width;
}

// One element between device memory and the caller's buffer, as one access of its own width.
template <class T>
void MoveElement(UINT64 Address, UINT8* Element, bool Write) {
  if (Write) {
    *reinterpret_cast<volatile T*>(Address) = *reinterpret_cast<const T*>(Element);
  } else {
    *reinterpret_cast<T*>(Element) = *reinterpret_cast<volatile T*>(Address);
  }
}

EFI_STATUS SmmMemMove(EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, void* Buffer,
                      bool Write) {
  if (Width > SMM_IO_UINT64 || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* element = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Count; ++i, Address += WidthBytes(Width), element += WidthBytes(Width)) {
    ++Log.SmmIoMemoryAccesses;
    switch (Width) {
    case SMM_IO_UINT8:
      MoveElement<UINT8>(Address, element, Write);
      break;
    case SMM_IO_UINT16:
      MoveElement<UINT16>(Address, element, Write);
      break;
    case SMM_IO_UINT32:
      MoveElement<UINT32>(Address, element, Write);
      break;
    case SMM_IO_UINT64:
      MoveElement<UINT64>(Address, element, Write);
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemRead(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                             UINTN Count, void* Buffer) {
  return SmmMemMove(Width, Address, Count, Buffer, false);
}

EFI_STATUS EFIAPI SmmMemWrite(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                              UINTN Count, void* Buffer) {
  return SmmMemMove(Width, Address, Count, Buffer, true);
}

constexpr UINT64 kLastPort = 0xFFFF;

// Repeated port accesses stay on the one port and walk the buffer.
EFI_STATUS EFIAPI SmmPortRead(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                              UINTN Count, void* Buffer) {
  if (Width > SMM_IO_UINT32 || Address > kLastPort || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto port = static_cast<UINT16>(Address);
  auto* out = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Count; ++i, out += WidthBytes(Width)) {
    ++Log.SmmIoPortAccesses;
    switch (Width) {
    case SMM_IO_UINT8:
      *out = PortIn8(port);
      break;
    case SMM_IO_UINT16:
      *reinterpret_cast<UINT16*>(out) = PortIn16(port);
      break;
    default:
      *reinterpret_cast<UINT32*>(out) = PortIn32(port);
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmPortWrite(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                               UINTN Count, void* Buffer) {
  if (Width > SMM_IO_UINT32 || Address > kLastPort || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto port = static_cast<UINT16>(Address);
  const auto* in = static_cast<const UINT8*>(Buffer);
  for (UINTN i = 0; i < Count; ++i, in += WidthBytes(Width)) {
    ++Log.SmmIoPortAccesses;
    switch (Width) {
    case SMM_IO_UINT8:
      PortOut8(port, *in);
      break;
    case SMM_IO_UINT16:
      PortOut16(port, *reinterpret_cast<const UINT16*>(in));
      break;
    default:
      PortOut32(port, *reinterpret_cast<const UINT32*>(in));
      break;
    }
  }
  return EFI_SUCCESS;
}

constinit EFI_SMM_SYSTEM_TABLE Smst = {
    .Hdr = {.Signature = SMM_SMST_SIGNATURE,
            .Revision = 0,
            .HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE),
            .CRC32 = 0,
            .Reserved = 0},
    .SmmFirmwareVendor = nullptr,
    .SmmFirmwareRevision = 0,
    .SmmInstallConfigurationTable = nullptr,
    .EfiSmmCpuIoGuid = {},
    .SmmIo = {.Mem = {SmmMemRead, SmmMemWrite}, .Io = {SmmPortRead, SmmPortWrite}},
    .SmmAllocatePool = nullptr,
    .SmmFreePool = nullptr,
    .SmmAllocatePages = nullptr,
    .SmmFreePages = nullptr,
    .SmmStartupThisAp = nullptr,
    .CurrentlyExecutingCpu = 0,
    .NumberOfCpus = 1,
    .CpuSaveState = nullptr,
    .CpuOptionalFloatingPointState = nullptr,
    .NumberOfTableEntries = 0,
    .SmmConfigurationTable = nullptr,
};

// ---- Framework SMM base.

// The SMRAM copy is the same file loaded again by the core and started at once. Its entry
// status is the copy's own affair: it is logged, and Register reports only the load.
EFI_STATUS EFIAPI SmmRegister(EFI_SMM_BASE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                              void* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle,
                              BOOLEAN LegacyIA32Binary) {
  ++Log.RegisterCalls;
  if (LegacyIA32Binary) {
    return EFI_UNSUPPORTED;
  }
  EFI_HANDLE copy = nullptr;
  const EFI_STATUS load =
      LibBootServices->LoadImage(FALSE, StandInImage, FilePath, SourceBuffer, SourceSize, &copy);
  if (EFI_ERROR(load)) {
    return load;
  }
  ++SmmDepth;
  const EFI_STATUS entry = LibBootServices->StartImage(copy, nullptr, nullptr);
  --SmmDepth;
  if (Log.SmmCopiesStarted < kStandInMaxSmmCopies) {
    Log.SmmCopyHandle[Log.SmmCopiesStarted] = copy;
    Log.SmmCopyEntryStatus[Log.SmmCopiesStarted] = entry;
    EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
    if (!EFI_ERROR(LibBootServices->HandleProtocol(copy, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                   reinterpret_cast<void**>(&image)))) {
      FileOfImage(*image, &Log.SmmCopyFile[Log.SmmCopiesStarted]);
    }
  }
  ++Log.SmmCopiesStarted;
  if (ImageHandle != nullptr) {
    *ImageHandle = copy;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmUnRegister(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmCommunicate(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE, void*, UINTN*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmRegisterCallback(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE, void*, BOOLEAN, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmInSmm(EFI_SMM_BASE_PROTOCOL*, BOOLEAN* InSmm) {
  if (InSmm == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *InSmm = SmmDepth > 0 ? TRUE : FALSE;
  if (*InSmm) {
    ++Log.InSmmTrueAnswers;
  } else {
    ++Log.InSmmFalseAnswers;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_SMM_BASE_PROTOCOL*, EFI_MEMORY_TYPE, UINTN, void**) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmFreePool(EFI_SMM_BASE_PROTOCOL*, void*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmGetSmstLocation(EFI_SMM_BASE_PROTOCOL*, EFI_SMM_SYSTEM_TABLE** SmstOut) {
  ++Log.SmstRequests;
  if (SmstOut == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *SmstOut = &Smst;
  return EFI_SUCCESS;
}

constinit EFI_SMM_BASE_PROTOCOL SmmBase = {
    .Register = SmmRegister,
    .UnRegister = SmmUnRegister,
    .Communicate = SmmCommunicate,
    .RegisterCallback = SmmRegisterCallback,
    .InSmm = SmmInSmm,
    .SmmAllocatePool = SmmAllocatePool,
    .SmmFreePool = SmmFreePool,
    .GetSmstLocation = SmmGetSmstLocation,
};

// ---- The SMM bootstrap's status-code protocol and hook.

constinit UINT8 SmmStatusCode = 0;
constinit UINT8 HookTarget = 0;

EFI_STATUS EFIAPI HookProvideCell(SMM_LIB_HOOK_PROTOCOL*, void** Cell) {
  ++Log.HookCalls;
  if (Cell != nullptr) {
    *Cell = &HookTarget;
  }
  return EFI_SUCCESS;
}

constinit SMM_LIB_HOOK_PROTOCOL SmmLibHook = {.Reserved = nullptr, .ProvideCell = HookProvideCell};

// ---- Board protocols.

constinit BOARD_DATA_PROTOCOL BoardData = {};

UINT64 EFIAPI QueryBoardValue(UINT16 Tag, UINT64* Output, UINT64*) {
  switch (Tag) {
  case BOARD_QUERY_TAG_BATTERY_GATE:
    ++Log.GateQueries;
    return kBatteryGateOpen;
  case BOARD_QUERY_TAG_KBC_CODE:
    ++Log.KbcQueries;
    if (Output != nullptr) {
      *Output = kReportedKbcCode;
    }
    return EFI_SUCCESS;
  default:
    return EFI_NOT_FOUND;
  }
}

constinit BOARD_QUERY_PROTOCOL BoardQuery = {.Reserved = {}, .QueryBoardValue = QueryBoardValue};

EFI_STATUS EFIAPI StoreReadByte(UINT32 Index, UINT8* Value) {
  if (Index >= kByteStoreItems || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = StoreItems[Index];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StoreWriteByte(UINT32 Index, UINT8 Value) {
  if (Index >= kByteStoreItems) {
    return EFI_INVALID_PARAMETER;
  }
  ++Log.StoreWrites;
  StoreItems[Index] = Value;
  return EFI_SUCCESS;
}

constinit BYTE_STORE_PROTOCOL ByteStore = {.ReadByte = StoreReadByte, .WriteByte = StoreWriteByte};

EFI_STATUS EFIAPI GetDeviceIds(UINT8 Selector, UINT16* FirstId, UINT16* SecondId) {
  if (Selector != kFlaggedDeviceSelector) {
    return EFI_NOT_FOUND;
  }
  *FirstId = DeviceFlagVendorId;
  *SecondId = DeviceFlagProductId;
  return EFI_SUCCESS;
}

constinit DEVICE_ID_PROTOCOL DeviceId = {.GetDeviceIds = GetDeviceIds};

EFI_STATUS EFIAPI SetBoardSignal(UINT32 Signal, UINT32 Level) {
  ++Log.SignalCalls;
  if (Level == 1) {
    ++Log.SignalArms;
  }
  Log.LastSignal = Signal;
  Log.LastLevel = Level;
  return EFI_SUCCESS;
}

constinit BOARD_SIGNAL_PROTOCOL BoardSignal = {.Reserved = nullptr,
                                               .SetBoardSignal = SetBoardSignal};

// SMM variable services: the core's runtime variable services, called on the SMRAM copies'
// behalf.
EFI_STATUS EFIAPI SmmGetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                 UINT32* Attributes, UINTN* DataSize, void* Data) {
  ++Log.SmmVariableReads;
  return LibRuntimeServices->GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                         EFI_GUID* VendorGuid) {
  return LibRuntimeServices->GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SmmSetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                 UINT32 Attributes, UINTN DataSize, const void* Data) {
  ++Log.SmmVariableWrites;
  return LibRuntimeServices->SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

constinit SMM_VARIABLE_PROTOCOL SmmVariable = {.GetVariable = SmmGetVariable,
                                               .GetNextVariableName = SmmGetNextVariableName,
                                               .SetVariable = SmmSetVariable};

// ---- S3 boot script: entries are counted; nothing is replayed on QEMU.

EFI_STATUS EFIAPI BootScriptWrite(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, UINT16, UINT16, ...) {
  ++Log.BootScriptWrites;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootScriptCloseTable(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, UINT16,
                                       EFI_PHYSICAL_ADDRESS*) {
  return EFI_UNSUPPORTED;
}

constinit EFI_BOOT_SCRIPT_SAVE_PROTOCOL BootScriptSave = {.Write = BootScriptWrite,
                                                          .CloseTable = BootScriptCloseTable};

// ---- Watching the dispatch of a firmware volume.
//
// The core calls a driver's entry point itself, and nothing outside the core sees that call;
// the handles that carry a loaded image show the order the core loaded images in, not that
// their entries ran, and a driver whose entry fails is unloaded and leaves no such handle. What
// can be seen is a driver's first call back into the core: every driver of the platform volume
// begins its entry by locating or installing a protocol through the boot services table. The
// stand-in puts its own LocateProtocol and InstallProtocolInterface into the table (the core's
// own code calls its services directly, the drivers go through the table); while the runner
// has Watching set, each looks up the loaded image that holds the caller's return address, and
// the first call from an image loaded from a firmware volume is that image's start. The SMRAM
// copies, which the stand-in loads itself, start inside Register: they are not dispatched.

constinit EFI_STATUS(EFIAPI* CoreLocateProtocol)(const EFI_GUID*, void*, void**) = nullptr;
constinit EFI_STATUS(EFIAPI* CoreInstallProtocolInterface)(EFI_HANDLE*, const EFI_GUID*,
                                                           EFI_INTERFACE_TYPE, void*) = nullptr;

constexpr UINTN kMaxImageHandles = 512;
constinit EFI_HANDLE ImageHandles[kMaxImageHandles] = {};
// Set while a lookup runs: the core may run notifications when the lookup's own calls lower the
// task priority, and a call they make is not looked up.
constinit BOOLEAN LookingUp = FALSE;
// The image handle of each noted start, beside the log's file GUID: one start per image.
constinit EFI_HANDLE StartedImage[kStandInMaxStarts] = {};

struct Caller {
  EFI_HANDLE Image;
  EFI_GUID File;
  bool FromVolume;
  bool SmmCopy;
};

Caller FindCaller(const void* ReturnAddress) {
  Caller caller = {};
  if (LookingUp) {
    return caller;
  }
  LookingUp = TRUE;
  UINTN size = sizeof(ImageHandles);
  if (!EFI_ERROR(LibBootServices->LocateHandle(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr,
                                               &size, ImageHandles))) {
    const auto address = reinterpret_cast<UINTN>(ReturnAddress);
    for (UINTN i = 0; i < size / sizeof(EFI_HANDLE); ++i) {
      EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
      if (EFI_ERROR(LibBootServices->HandleProtocol(ImageHandles[i],
                                                    &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&image)))) {
        continue;
      }
      const auto base = reinterpret_cast<UINTN>(image->ImageBase);
      if (address >= base && address - base < image->ImageSize) {
        caller.Image = ImageHandles[i];
        caller.FromVolume = FileOfImage(*image, &caller.File);
        caller.SmmCopy = image->ParentHandle == StandInImage;
        break;
      }
    }
  }
  LookingUp = FALSE;
  return caller;
}

void NoteStart(const Caller& Who) {
  if (!Who.FromVolume || Who.SmmCopy) {
    return;
  }
  const UINT32 noted = Log.StartCount < kStandInMaxStarts ? Log.StartCount : kStandInMaxStarts;
  for (UINT32 i = 0; i < noted; ++i) {
    if (StartedImage[i] == Who.Image && GuidEquals(Log.Starts[i].File, Who.File)) {
      return;
    }
  }
  ++Log.Events;
  if (Log.StartCount < kStandInMaxStarts) {
    StartedImage[Log.StartCount] = Who.Image;
    Log.Starts[Log.StartCount] = {Who.File, Log.Events};
  }
  ++Log.StartCount;
}

EFI_STATUS EFIAPI WatchedLocateProtocol(const EFI_GUID* Protocol, void* Registration,
                                        void** Interface) {
  if (Log.Watching) {
    NoteStart(FindCaller(__builtin_return_address(0)));
  }
  return CoreLocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI WatchedInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType,
                                                  void* Interface) {
  Caller caller = {};
  if (Log.Watching) {
    caller = FindCaller(__builtin_return_address(0));
    NoteStart(caller);
  }
  const EFI_STATUS status =
      CoreInstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  if (!EFI_ERROR(status) && caller.FromVolume && Protocol != nullptr) {
    ++Log.Events;
    if (Log.InstallCount < kStandInMaxInstalls) {
      Log.Installs[Log.InstallCount] = {caller.File, *Protocol, Log.Events};
    }
    ++Log.InstallCount;
  }
  return status;
}

constexpr EFI_TPL kTplNotify = 16;

void WatchBootServices() {
  const EFI_TPL old = LibBootServices->RaiseTPL(kTplNotify);
  CoreLocateProtocol = LibBootServices->LocateProtocol;
  CoreInstallProtocolInterface = LibBootServices->InstallProtocolInterface;
  LibBootServices->LocateProtocol = WatchedLocateProtocol;
  LibBootServices->InstallProtocolInterface = WatchedInstallProtocolInterface;
  LibBootServices->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  LibBootServices->CalculateCrc32(LibBootServices, LibBootServices->Hdr.HeaderSize, &crc);
  LibBootServices->Hdr.CRC32 = crc;
  LibBootServices->RestoreTPL(old);
}

// ---- Start-up.

EFI_STATUS AllocateZeroed(UINTN Size, void** Area) {
  const EFI_STATUS status = LibBootServices->AllocatePool(kEfiBootServicesData, Size, Area);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* bytes = static_cast<UINT8*>(*Area);
  for (UINTN i = 0; i < Size; ++i) {
    bytes[i] = 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CreateBoardDataAreas() {
  void* areas[3] = {};
  const UINTN sizes[3] = {kArea0Size, kArea1Size, kArea2Size};
  for (UINTN i = 0; i < 3; ++i) {
    const EFI_STATUS status = AllocateZeroed(sizes[i], &areas[i]);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  BoardData.BoardDataArea0 = static_cast<BOARD_DATA_AREA0*>(areas[0]);
  BoardData.BoardDataArea1 = static_cast<BOARD_DATA_AREA1*>(areas[1]);
  BoardData.BoardDataArea2 = static_cast<BOARD_DATA_AREA2*>(areas[2]);
  BoardData.BoardDataArea0->CardReaderEnable = kCardReaderOn;
  BoardData.BoardDataArea1->BoardCodeWord = kRecordedBoardCode;
  return EFI_SUCCESS;
}

// Setup: LAN enabled, wake from S5 on, the board wake armed at the end of an armed sleep entry,
// the keyboard configuration allowed, and the device-flag indications on. Every other byte of
// every channel is 0.
EFI_STATUS WriteSetupChannels() {
  for (const SetupChannel& channel : kSetupChannels) {
    for (UINTN i = 0; i < channel.Size; ++i) {
      ChannelBuffer[i] = 0;
    }
    if (GuidEquals(*channel.Guid, SETUP_VARIABLE_GUID)) {
      ChannelBuffer[kSetupLanDisabled] = 0;
      ChannelBuffer[kSetupWakeFromS5] = 1;
      ChannelBuffer[kSetupWakeNoBoardArm] = 0;
      ChannelBuffer[kSetupPmeWakeNoBoardArm] = 0;
      ChannelBuffer[kSetupKbcConfigAllowed] = 1;
      ChannelBuffer[kSetupDeviceIndicationsOff] = 0;
    }
    const EFI_STATUS status = LibRuntimeServices->SetVariable(channel.Name, channel.Guid, kNvBsRt,
                                                              channel.Size, ChannelBuffer);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

struct Production {
  const EFI_GUID* Guid;
  void* Interface;
};

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ModuleLibInit(ImageHandle, SystemTable);
  StandInImage = ImageHandle;

  StoreItems[kStoreKbcMask] = kStoreKbcMaskValue;
  EFI_STATUS status = CreateBoardDataAreas();
  if (EFI_ERROR(status)) {
    return status;
  }
  Log.VariableStatus = WriteSetupChannels();

  const Production productions[] = {
      {&STAND_IN_LOG_PROTOCOL_GUID, &Log},
      {&BOARD_DATA_PROTOCOL_GUID, &BoardData},
      {&BOARD_QUERY_PROTOCOL_GUID, &BoardQuery},
      {&BYTE_STORE_PROTOCOL_GUID, &ByteStore},
      {&DEVICE_ID_PROTOCOL_GUID, &DeviceId},
      {&BOARD_SIGNAL_PROTOCOL_GUID, &BoardSignal},
      {&SMM_VARIABLE_PROTOCOL_GUID, &SmmVariable},
      {&SMM_STATUS_CODE_PROTOCOL_GUID, &SmmStatusCode},
      {&SMM_LIB_HOOK_PROTOCOL_GUID, &SmmLibHook},
      {&EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, &BootScriptSave},
      {&EFI_SMM_BASE_PROTOCOL_GUID, &SmmBase},
  };
  for (const Production& p : productions) {
    status = LibBootServices->InstallProtocolInterface(&ImageHandle, p.Guid, EFI_NATIVE_INTERFACE,
                                                       p.Interface);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  WatchBootServices();
  return EFI_SUCCESS;
}
