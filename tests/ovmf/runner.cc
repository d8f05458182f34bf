// Runner for the OVMF run: booted by the firmware as the removable-media boot file. It looks at
// QEMU's machine, loads the board stand-in, then hands the platform firmware volume to the
// core's own DXE dispatcher, which starts the six x64 drivers by their dependency expressions.
// It then finds each produced protocol, calls the runtime services, and prints what it saw on
// ConOut (the serial port) as "@@ <key> <hex value>" lines. It judges none of the modules'
// values: tests/ovmf/expected_report.txt holds the expected ones. At the end it ends QEMU through
// the isa-debug-exit port, with the code of a run carried out or of the step that could not be
// (runner_exit.h).
//
// The modules are not loaded one by one with LoadImage/StartImage: the dispatcher loads them
// through the core's same image loader, so that path would prove nothing the dispatch does not
// (each image loads and relocates, each entry runs), and the dispatch adds the volume's files
// and dependency expressions. What the dispatcher keeps to itself is a boot-time entry's exact
// status; an entry that fails is still seen, since the core unloads a driver whose entry
// returns an error ("resident." below), and the SMRAM copies' statuses come from the stand-in,
// which starts them. Only the stand-in, which is not in the volume, is loaded from the FAT
// volume with LoadImage.
#include "board/board_data.h"
#include "board/byte_store.h"
#include "cpu/port_io.h"
#include "file_volume.h"
#include "protocols/battery_id.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"
#include "runner_exit.h"
#include "stand_in_log.h"
#include "startup/module_lib.h"
#include "uefi/dxe_services.h"
#include "uefi/uefi.h"

namespace {

// QEMU's isa-debug-exit device: a byte written here ends QEMU with exit code (byte << 1) | 1.
constexpr UINT16 kDebugExitPort = 0xF4;

// ---- QEMU's machine, seen before the modules run.
constexpr UINT16 kPciAddress = 0xCF8;
constexpr UINT16 kPciData = 0xCFC;
constexpr UINT32 kRootPort3 = 0x8000E300;
constexpr UINT32 kRootPort6 = 0x8000E600;
constexpr UINT32 kCommand = 0x04;
constexpr UINT32 kBusNumbers = 0x18;
constexpr UINT32 kIoBaseLimit = 0x1C;
constexpr UINT32 kIoBar = 0x10;
constexpr UINT32 kIoBarIndicator = 0x1;
constexpr UINT32 kLow16 = 0xFFFF;
constexpr UINT16 kPmTimer = 0x1808;
constexpr UINT16 kEcStatus = 0x66;
constexpr UINT16 kWindowIndex = 0xFD70;
constexpr UINT16 kWindowData = 0xFD74;
constexpr UINT8 kWindowBatteryPresence = 0xC1;
constexpr UINT16 kKbcStatus = 0x64;
constexpr UINT8 kKbcInputFull = 0x02;

// Where the runner finds the stand-in and the platform volume on its own FAT volume.
constexpr const CHAR16* kStandInPath = u"\\platform\\OvmfBoardStandIn.efi";
constexpr const CHAR16* kVolumePath = u"\\platform\\platform-modules.fv";

constexpr UINT32 kHandledSleepTypes[] = {3, 4, 5, 16, 17, 18};
constexpr UINT64 kBatteryQueryTypes[] = {0, 1, 2};
constexpr UINT32 kStoreRememberedFlag = 51;

constinit EFI_HANDLE RunnerImage = nullptr;
constinit EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out = nullptr;
constinit STAND_IN_LOG_PROTOCOL* StandInLog = nullptr;

// ---- Report.

constexpr UINTN kLineLength = 96;

void Print(const char* Text) {
  CHAR16 line[kLineLength + 1];
  UINTN n = 0;
  for (; *Text != 0; ++Text) {
    line[n++] = static_cast<CHAR16>(*Text);
    if (n == kLineLength) {
      line[n] = 0;
      Out->OutputString(Out, line);
      n = 0;
    }
  }
  line[n] = 0;
  Out->OutputString(Out, line);
}

void PrintHex(UINT64 Value) {
  char digits[19] = {'0', 'x'};
  int shift = 60;
  while (shift > 0 && ((Value >> shift) & 0xF) == 0) {
    shift -= 4;
  }
  UINTN n = 2;
  for (; shift >= 0; shift -= 4) {
    digits[n++] = "0123456789abcdef"[(Value >> shift) & 0xF];
  }
  digits[n] = 0;
  Print(digits);
}

void Report(const char* Key, UINT64 Value) {
  Print("@@ ");
  Print(Key);
  Print(" ");
  PrintHex(Value);
  Print("\r\n");
}

// Keys with a module or sleep-type part: "<prefix><name><suffix>".
void Report3(const char* Prefix, const char* Name, const char* Suffix, UINT64 Value) {
  char key[96];
  UINTN n = 0;
  const char* parts[] = {Prefix, Name, Suffix};
  for (const char* part : parts) {
    for (; *part != 0 && n + 1 < sizeof(key); ++part) {
      key[n++] = *part;
    }
  }
  key[n] = 0;
  Report(key, Value);
}

const char* Decimal(UINT32 Value, char (&Buffer)[12]) {
  UINTN n = sizeof(Buffer) - 1;
  Buffer[n] = 0;
  do {
    Buffer[--n] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0 && n > 0);
  return &Buffer[n];
}

// ---- PCI configuration through the port-0xCF8 mechanism.

UINT32 PciRead32(UINT32 CfgAddress) {
  PortOut32(kPciAddress, CfgAddress);
  return PortIn32(kPciData);
}

UINT32 SecondaryBus(UINT32 RootPort) {
  return (PciRead32(RootPort + kBusNumbers) >> 8) & 0xFF;
}

UINT32 DeviceBehind(UINT32 RootPort, UINT32 Register) {
  const UINT32 bus = SecondaryBus(RootPort);
  if (bus == 0) {
    return 0xFFFFFFFF;
  }
  return PciRead32(0x80000000 | bus << 16 | Register);
}

// What each module meets on this machine; expected_report.txt states what that must lead to.
void ReportMachine() {
  Report("qemu.rp3.id", PciRead32(kRootPort3));
  Report("qemu.rp3.bus", SecondaryBus(kRootPort3));
  Report("qemu.lan.id", DeviceBehind(kRootPort3, 0));
  Report("qemu.lan.bar0", DeviceBehind(kRootPort3, kIoBar));
  Report("qemu.lan.io_bar", DeviceBehind(kRootPort3, kIoBar) & kIoBarIndicator);
  Report("qemu.rp6.id", PciRead32(kRootPort6));
  Report("qemu.rp6.bus", SecondaryBus(kRootPort6));
  Report("qemu.rp6.behind", DeviceBehind(kRootPort6, 0));
  Report("qemu.pm_timer", PortIn32(kPmTimer));
  Report("qemu.ec_status", PortIn8(kEcStatus));
  PortOut8(kWindowIndex, kWindowBatteryPresence);
  Report("qemu.window_data", PortIn8(kWindowData));
  Report("qemu.kbc_input_full", PortIn8(kKbcStatus) & kKbcInputFull);
}

// The registers the LAN manager opens and puts back around every sequence: root port 00:1c.3's
// command word, bus numbers and I/O window, and the controller's command word and I/O BAR.
struct LanRegisters {
  UINT32 Value[5];
};

LanRegisters ReadLanRegisters() {
  return {{
      PciRead32(kRootPort3 + kCommand) & kLow16,
      PciRead32(kRootPort3 + kBusNumbers),
      PciRead32(kRootPort3 + kIoBaseLimit) & kLow16,
      DeviceBehind(kRootPort3, kCommand) & kLow16,
      DeviceBehind(kRootPort3, kIoBar),
  }};
}

// One bit per register that no longer holds the value it had before the modules ran.
UINT64 ChangedRegisters(const LanRegisters& Before, const LanRegisters& After) {
  UINT64 changed = 0;
  for (UINTN i = 0; i < ArrayCount(Before.Value); ++i) {
    if (Before.Value[i] != After.Value[i]) {
      changed |= static_cast<UINT64>(1) << i;
    }
  }
  return changed;
}

// Registers the LAN manager writes that belong to other devices on QEMU's machine: the ICH9
// LPC bridge's dwords 0xA0 and 0xA4, and root port 00:1c.3's dwords 0x60, 0xA4, 0xD8 and 0xDC
// (QEMU's generic root port, not the PCH one the module was written for). Reported before and
// after, for the record; what the modules leave there is QEMU's affair.
struct ForeignRegister {
  const char* Key;
  UINT32 CfgAddress;
};

constexpr ForeignRegister kForeignRegisters[] = {
    {"qemu.lpc.a0", 0x8000F8A0},        {"qemu.lpc.a4", 0x8000F8A4},
    {"qemu.rp3.60", kRootPort3 + 0x60}, {"qemu.rp3.a4", kRootPort3 + 0xA4},
    {"qemu.rp3.d8", kRootPort3 + 0xD8}, {"qemu.rp3.dc", kRootPort3 + 0xDC},
};

void ReportForeignRegisters(const char* When) {
  for (const ForeignRegister& r : kForeignRegisters) {
    Report3(r.Key, ".", When, PciRead32(r.CfgAddress));
  }
}

// ---- Loading images from the runner's own volume.

constexpr UINTN kDevicePathBytes = 512;
alignas(8) constinit UINT8 DevicePathBuffer[kDevicePathBytes] = {};

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) | static_cast<UINTN>(Node->Length[1]) << 8;
}

// The volume's device path followed by a file-path node for Path.
EFI_DEVICE_PATH_PROTOCOL* FileDevicePath(const CHAR16* Path) {
  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(RunnerImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                reinterpret_cast<void**>(&self)))) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* volume = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                reinterpret_cast<void**>(&volume)))) {
    return nullptr;
  }
  UINTN used = 0;
  const auto* node = reinterpret_cast<const UINT8*>(volume);
  while (reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node)->Type != END_DEVICE_PATH_TYPE) {
    const UINTN length = NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node));
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || used + length > kDevicePathBytes / 2) {
      return nullptr;
    }
    for (UINTN i = 0; i < length; ++i) {
      DevicePathBuffer[used + i] = node[i];
    }
    used += length;
    node += length;
  }
  UINTN chars = 0;
  while (Path[chars] != 0) {
    ++chars;
  }
  const UINTN fileLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (chars + 1) * sizeof(CHAR16);
  if (used + fileLength + sizeof(EFI_DEVICE_PATH_PROTOCOL) > kDevicePathBytes) {
    return nullptr;
  }
  auto* file = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&DevicePathBuffer[used]);
  file->Type = MEDIA_DEVICE_PATH;
  file->SubType = MEDIA_FILEPATH_DP;
  file->Length[0] = static_cast<UINT8>(fileLength);
  file->Length[1] = static_cast<UINT8>(fileLength >> 8);
  auto* name = &DevicePathBuffer[used + sizeof(EFI_DEVICE_PATH_PROTOCOL)];
  for (UINTN i = 0; i <= chars; ++i) {
    name[2 * i] = static_cast<UINT8>(Path[i]);
    name[2 * i + 1] = static_cast<UINT8>(Path[i] >> 8);
  }
  used += fileLength;
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&DevicePathBuffer[used]);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  end->Length[1] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePathBuffer);
}

// Loads and starts one image; reports the load status and, once loaded, the entry's status.
EFI_STATUS LoadAndStart(const char* Name, const CHAR16* Path, EFI_HANDLE* Image) {
  EFI_DEVICE_PATH_PROTOCOL* path = FileDevicePath(Path);
  const EFI_STATUS load =
      path == nullptr ? EFI_NOT_FOUND
                      : LibBootServices->LoadImage(FALSE, RunnerImage, path, nullptr, 0, Image);
  Report3("load.", Name, "", load);
  if (EFI_ERROR(load)) {
    return load;
  }
  const EFI_STATUS entry = LibBootServices->StartImage(*Image, nullptr, nullptr);
  Report3("entry.", Name, "", entry);
  return entry;
}

// ---- The platform firmware volume.

constexpr EFI_MEMORY_TYPE kEfiBootServicesData = 4;
constexpr UINTN kPageSize = 4096;
constexpr EFI_STATUS kVolumeCorrupted = EfiError(10);

// Volume header: length at 0x20, signature at 0x28, attributes at 0x2C (bits 16-20: log2 of
// the alignment the volume needs in memory), header length at 0x30, extended header at 0x34.
constexpr UINTN kVolumeLengthAt = 0x20;
constexpr UINTN kVolumeSignatureAt = 0x28;
constexpr UINTN kVolumeAttributesAt = 0x2C;
constexpr UINTN kVolumeHeaderLengthAt = 0x30;
constexpr UINTN kVolumeExtHeaderAt = 0x34;
constexpr UINTN kVolumeHeaderBytes = 0x40;
constexpr UINT32 kVolumeSignature = 0x4856465F; // "_FVH"
constexpr UINT32 kVolumeAlignmentShift = 16;
constexpr UINT32 kVolumeAlignmentMask = 0x1F;
// File header: GUID, type at 0x12, attributes at 0x13, 24-bit size at 0x14; a large file has
// its size in the 64 bits at 0x18 and a 32-byte header.
constexpr UINTN kFileTypeAt = 0x12;
constexpr UINTN kFileAttributesAt = 0x13;
constexpr UINTN kFileSizeAt = 0x14;
constexpr UINTN kFileHeaderBytes = 0x18;
constexpr UINTN kLargeFileHeaderBytes = 0x20;
constexpr UINT8 kFileLarge = 0x01;
constexpr UINT8 kFileTypeDriver = 0x07;
// Section header: 24-bit size and type; a size of 0xFFFFFF means the 32 bits after it.
constexpr UINTN kSectionHeaderBytes = 4;
constexpr UINTN kLargeSectionHeaderBytes = 8;
constexpr UINT32 kLargeSection = 0xFFFFFF;
constexpr UINT8 kSectionDxeDepex = 0x13;
constexpr UINT8 kSectionUserInterface = 0x15;
// Dependency-expression opcodes that carry a GUID; PUSH names a protocol the driver waits for.
constexpr UINT8 kDepexBefore = 0x00;
constexpr UINT8 kDepexAfter = 0x01;
constexpr UINT8 kDepexPush = 0x02;
constexpr UINT8 kDepexEnd = 0x08;

UINT64 ReadLe(const UINT8* Bytes, UINTN Count) {
  UINT64 value = 0;
  for (UINTN i = Count; i > 0; --i) {
    value = value << 8 | Bytes[i - 1];
  }
  return value;
}

EFI_GUID ReadGuid(const UINT8* Bytes) {
  EFI_GUID guid = {};
  auto* out = reinterpret_cast<UINT8*>(&guid);
  for (UINTN i = 0; i < sizeof(guid); ++i) {
    out[i] = Bytes[i];
  }
  return guid;
}

UINTN AlignUp(UINTN Value, UINTN Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// A driver file of the volume: its GUID, its name and the protocols its expression waits for.
constexpr UINTN kMaxDrivers = 8;
constexpr UINTN kMaxWaits = 8;
constexpr UINTN kNameLength = 32;

struct Driver {
  EFI_GUID File;
  char Name[kNameLength];
  UINTN WaitCount;
  EFI_GUID Waits[kMaxWaits];
};

constinit Driver Drivers[kMaxDrivers] = {};
constinit UINTN DriverCount = 0;

void ReadSections(const UINT8* First, const UINT8* End, Driver* Into) {
  const UINT8* section = First;
  while (section + kSectionHeaderBytes <= End) {
    UINT64 size = ReadLe(section, 3);
    UINTN header = kSectionHeaderBytes;
    if (size == kLargeSection) {
      size = ReadLe(section + kSectionHeaderBytes, 4);
      header = kLargeSectionHeaderBytes;
    }
    if (size < header || size > static_cast<UINT64>(End - section)) {
      return;
    }
    const UINT8* body = section + header;
    const UINT8* bodyEnd = section + size;
    if (section[3] == kSectionUserInterface) {
      UINTN n = 0;
      for (const UINT8* c = body; c + 1 < bodyEnd && c[0] != 0 && n + 1 < kNameLength; c += 2) {
        Into->Name[n++] = static_cast<char>(c[0]);
      }
      Into->Name[n] = 0;
    } else if (section[3] == kSectionDxeDepex) {
      for (const UINT8* op = body; op < bodyEnd && *op != kDepexEnd;) {
        if (*op == kDepexBefore || *op == kDepexAfter || *op == kDepexPush) {
          if (op + 1 + sizeof(EFI_GUID) > bodyEnd) {
            break;
          }
          if (*op == kDepexPush && Into->WaitCount < kMaxWaits) {
            Into->Waits[Into->WaitCount++] = ReadGuid(op + 1);
          }
          op += 1 + sizeof(EFI_GUID);
        } else {
          ++op;
        }
      }
    }
    section = First + AlignUp(static_cast<UINTN>(section + size - First), 4);
  }
}

// Lists the volume's driver files; PEI modules, pad files and free space are passed over.
void ListDrivers(const UINT8* Volume, UINT64 Length) {
  UINTN first = ReadLe(Volume + kVolumeHeaderLengthAt, 2);
  if (const UINTN ext = ReadLe(Volume + kVolumeExtHeaderAt, 2); ext != 0) {
    first = ext + ReadLe(Volume + ext + sizeof(EFI_GUID), 4);
  }
  for (UINTN at = AlignUp(first, 8); at + kFileHeaderBytes <= Length;) {
    const UINT8* file = Volume + at;
    bool erased = true;
    for (UINTN i = 0; i < kFileHeaderBytes; ++i) {
      erased = erased && file[i] == 0xFF;
    }
    if (erased) {
      return;
    }
    UINT64 size = ReadLe(file + kFileSizeAt, 3);
    UINTN header = kFileHeaderBytes;
    if ((file[kFileAttributesAt] & kFileLarge) != 0) {
      size = ReadLe(file + kFileHeaderBytes, 8);
      header = kLargeFileHeaderBytes;
    }
    if (size < header || size > Length - at) {
      return;
    }
    if (file[kFileTypeAt] == kFileTypeDriver && DriverCount < kMaxDrivers) {
      Driver& driver = Drivers[DriverCount++];
      driver.File = ReadGuid(file);
      ReadSections(file + header, file + size, &driver);
    }
    at = AlignUp(at + static_cast<UINTN>(size), 8);
  }
}

const Driver* DriverOf(const EFI_GUID& File) {
  for (UINTN i = 0; i < DriverCount; ++i) {
    if (GuidEquals(Drivers[i].File, File)) {
      return &Drivers[i];
    }
  }
  return nullptr;
}

// Reads the volume file into boot-services pages aligned as its header asks.
EFI_STATUS ReadVolume(const UINT8** Volume, UINT64* Length) {
  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = LibBootServices->HandleProtocol(RunnerImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                      reinterpret_cast<void**>(&self));
  if (!EFI_ERROR(status)) {
    status = LibBootServices->HandleProtocol(
        self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs));
  }
  if (!EFI_ERROR(status)) {
    status = fs->OpenVolume(fs, &root);
  }
  if (!EFI_ERROR(status)) {
    status = root->Open(root, &file, kVolumePath, EFI_FILE_MODE_READ, 0);
    root->Close(root);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT8 header[kVolumeHeaderBytes] = {};
  UINTN size = sizeof(header);
  status = file->Read(file, &size, header);
  if (!EFI_ERROR(status) &&
      (size != sizeof(header) || ReadLe(header + kVolumeSignatureAt, 4) != kVolumeSignature)) {
    status = kVolumeCorrupted;
  }
  const UINT64 length = ReadLe(header + kVolumeLengthAt, 8);
  const UINTN alignment = static_cast<UINTN>(1)
                          << ((ReadLe(header + kVolumeAttributesAt, 4) >> kVolumeAlignmentShift) &
                              kVolumeAlignmentMask);
  const UINTN pages = AlignUp(static_cast<UINTN>(length) + alignment, kPageSize) / kPageSize;
  EFI_PHYSICAL_ADDRESS memory = 0;
  if (!EFI_ERROR(status)) {
    status = LibBootServices->AllocatePages(AllocateAnyPages, kEfiBootServicesData, pages, &memory);
  }
  auto* volume = reinterpret_cast<UINT8*>(AlignUp(static_cast<UINTN>(memory), alignment));
  if (!EFI_ERROR(status)) {
    status = file->SetPosition(file, 0);
  }
  if (!EFI_ERROR(status)) {
    size = static_cast<UINTN>(length);
    status = file->Read(file, &size, volume);
    if (!EFI_ERROR(status) && size != length) {
      status = kVolumeCorrupted;
    }
  }
  file->Close(file);
  *Volume = volume;
  *Length = length;
  return status;
}

const DXE_SERVICES* FindDxeServices(const EFI_SYSTEM_TABLE& System) {
  for (UINTN i = 0; i < System.NumberOfTableEntries; ++i) {
    if (GuidEquals(System.ConfigurationTable[i].VendorGuid, DXE_SERVICES_TABLE_GUID)) {
      const auto* table =
          static_cast<const DXE_SERVICES*>(System.ConfigurationTable[i].VendorTable);
      return table->Hdr.Signature == DXE_SERVICES_SIGNATURE ? table : nullptr;
    }
  }
  return nullptr;
}

// ---- Where a protocol is installed.

struct Installation {
  EFI_HANDLE Handle;
  EFI_LOADED_IMAGE_PROTOCOL* Image; // the loaded image on that handle, if any
};

Installation FindInstallation(const EFI_GUID& Guid) {
  EFI_HANDLE handles[8] = {};
  UINTN size = sizeof(handles);
  Installation found = {};
  if (EFI_ERROR(LibBootServices->LocateHandle(ByProtocol, &Guid, nullptr, &size, handles)) ||
      size == 0) {
    return found;
  }
  found.Handle = handles[0];
  if (EFI_ERROR(LibBootServices->HandleProtocol(found.Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                reinterpret_cast<void**>(&found.Image)))) {
    found.Image = nullptr;
  }
  return found;
}

UINTN InstallationCount(const EFI_GUID& Guid) {
  EFI_HANDLE handles[8] = {};
  UINTN size = sizeof(handles);
  if (EFI_ERROR(LibBootServices->LocateHandle(ByProtocol, &Guid, nullptr, &size, handles))) {
    return 0;
  }
  return size / sizeof(EFI_HANDLE);
}

// 1 when Address lies inside the image that installed the protocol.
UINT64 InImage(const Installation& Where, const void* Address) {
  if (Where.Image == nullptr) {
    return 0;
  }
  const auto base = reinterpret_cast<UINTN>(Where.Image->ImageBase);
  const auto address = reinterpret_cast<UINTN>(Address);
  return address >= base && address < base + Where.Image->ImageSize ? 1 : 0;
}

// 1 when the handle is one of the SMRAM copies the stand-in started.
UINT64 IsSmmCopy(EFI_HANDLE Handle) {
  for (UINTN i = 0; i < StandInLog->SmmCopiesStarted && i < kStandInMaxSmmCopies; ++i) {
    if (Handle != nullptr && StandInLog->SmmCopyHandle[i] == Handle) {
      return 1;
    }
  }
  return 0;
}

template <class T>
EFI_STATUS Locate(const EFI_GUID& Guid, T** Interface) {
  *Interface = nullptr;
  return LibBootServices->LocateProtocol(&Guid, nullptr, reinterpret_cast<void**>(Interface));
}

// ---- The run.

// What the dispatch left, per driver of the volume, in the volume's file order:
// - start.<name>: its place in the order the drivers' entries started (1 first; 0 never);
// - start_event.<name>: the stand-in's event number of that start;
// - resident.<name>: 1 when its image is still loaded (the core unloads a driver whose entry
//   returned an error);
// - smm_copies.<name> and smm_entry.<name>: the SMRAM copies Register started from its file;
// - feeds.<producer>.<name>: the event at which another driver of the volume first installed a
//   protocol that <name>'s dependency expression waits for.
void ReportDispatch(EFI_HANDLE StandIn) {
  const UINT32 starts =
      StandInLog->StartCount < kStandInMaxStarts ? StandInLog->StartCount : kStandInMaxStarts;
  UINT32 place = 0;
  UINT32 placeOf[kMaxDrivers] = {};
  UINT32 eventOf[kMaxDrivers] = {};
  for (UINT32 i = 0; i < starts; ++i) {
    if (const Driver* d = DriverOf(StandInLog->Starts[i].File); d != nullptr) {
      placeOf[d - Drivers] = ++place;
      eventOf[d - Drivers] = StandInLog->Starts[i].Event;
    }
  }
  Report("dispatch.starts", place);

  EFI_HANDLE* images = nullptr;
  UINTN imageCount = 0;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                    nullptr, &imageCount, &images))) {
    imageCount = 0;
  }
  const UINT32 installs = StandInLog->InstallCount < kStandInMaxInstalls ? StandInLog->InstallCount
                                                                         : kStandInMaxInstalls;
  for (UINTN d = 0; d < DriverCount; ++d) {
    const Driver& driver = Drivers[d];
    Report3("start.", driver.Name, "", placeOf[d]);
    Report3("start_event.", driver.Name, "", eventOf[d]);

    UINT64 resident = 0;
    for (UINTN i = 0; i < imageCount; ++i) {
      EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
      if (EFI_ERROR(LibBootServices->HandleProtocol(images[i], &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                    reinterpret_cast<void**>(&image))) ||
          image->ParentHandle == StandIn || image->FilePath == nullptr ||
          image->FilePath->Type != MEDIA_DEVICE_PATH ||
          image->FilePath->SubType != MEDIA_PIWG_FW_FILE_DP) {
        continue;
      }
      const EFI_GUID file = ReadGuid(reinterpret_cast<const UINT8*>(image->FilePath) +
                                     sizeof(EFI_DEVICE_PATH_PROTOCOL));
      resident += GuidEquals(file, driver.File) ? 1 : 0;
    }
    Report3("resident.", driver.Name, "", resident);

    UINT32 copies = 0;
    UINTN lastCopy = 0;
    for (UINTN i = 0; i < StandInLog->SmmCopiesStarted && i < kStandInMaxSmmCopies; ++i) {
      if (GuidEquals(StandInLog->SmmCopyFile[i], driver.File)) {
        ++copies;
        lastCopy = i;
      }
    }
    Report3("smm_copies.", driver.Name, "", copies);
    if (copies == 1) {
      Report3("smm_entry.", driver.Name, "", StandInLog->SmmCopyEntryStatus[lastCopy]);
    }

    for (UINTN p = 0; p < DriverCount; ++p) {
      UINT32 fedAt = 0;
      for (UINT32 i = 0; i < installs && fedAt == 0; ++i) {
        const STAND_IN_INSTALL& install = StandInLog->Installs[i];
        if (p == d || !GuidEquals(install.File, Drivers[p].File)) {
          continue;
        }
        for (UINTN w = 0; w < driver.WaitCount; ++w) {
          if (GuidEquals(driver.Waits[w], install.Protocol)) {
            fedAt = install.Event;
          }
        }
      }
      if (fedAt != 0) {
        char key[2 * kNameLength + 8] = "feeds.";
        UINTN n = 6;
        for (const char* c = Drivers[p].Name; *c != 0; ++c) {
          key[n++] = *c;
        }
        key[n++] = '.';
        key[n] = 0;
        Report3(key, driver.Name, "", fedAt);
      }
    }
  }
  if (images != nullptr) {
    LibBootServices->FreePool(images);
  }
}

// Hands the volume to the core's dispatcher. Returns the runner's exit code.
UINT8 DispatchVolume(const EFI_SYSTEM_TABLE& System, EFI_HANDLE StandIn) {
  const UINT8* volume = nullptr;
  UINT64 length = 0;
  const EFI_STATUS read = ReadVolume(&volume, &length);
  Report("fv.read", read);
  if (EFI_ERROR(read)) {
    Print("runner failed: platform-modules.fv could not be read from the FAT volume or is no "
          "firmware volume\r\n");
    return kRunnerNoVolume;
  }
  ListDrivers(volume, length);
  Report("fv.drivers", DriverCount);
  const DXE_SERVICES* dxe = FindDxeServices(System);
  if (dxe == nullptr) {
    Print("runner failed: no DXE services table in the system configuration table\r\n");
    return kRunnerNoDxeServices;
  }
  // The stand-in watches from the moment the core knows the volume: processing it installs
  // the volume's protocols, and the core may dispatch from their notifications.
  StandInLog->Watching = TRUE;
  EFI_HANDLE volumeHandle = nullptr;
  const EFI_STATUS processed =
      dxe->ProcessFirmwareVolume(volume, static_cast<UINTN>(length), &volumeHandle);
  // EFI_NOT_FOUND: nothing (left) to dispatch; the report's starts say what ran.
  const EFI_STATUS dispatched = EFI_ERROR(processed) ? processed : dxe->Dispatch();
  StandInLog->Watching = FALSE;
  Report("fv.process", processed);
  Report("fv.dispatch", dispatched);
  if (EFI_ERROR(processed)) {
    Print("runner failed: the core refused the platform volume (ProcessFirmwareVolume)\r\n");
    return kRunnerVolumeRefused;
  }
  ReportDispatch(StandIn);
  return kRunnerFinished;
}

void RunLanSleep() {
  LAN_SLEEP_PROTOCOL* lan = nullptr;
  Report("lan.locate", Locate(LAN_SLEEP_PROTOCOL_GUID, &lan));
  if (lan == nullptr) {
    return;
  }
  const Installation where = FindInstallation(LAN_SLEEP_PROTOCOL_GUID);
  Report("lan.installations", InstallationCount(LAN_SLEEP_PROTOCOL_GUID));
  Report("lan.on_smm_copy", IsSmmCopy(where.Handle));
  Report("lan.interface_in_image", InImage(where, lan));
  Report("lan.functions_in_image",
         InImage(where, reinterpret_cast<void*>(lan->PrepareForSleep)) &
             InImage(where, reinterpret_cast<void*>(lan->ApplyPowerPolicy)));
  Report("lan.config", lan->Config);
  for (UINT32 type : kHandledSleepTypes) {
    char digits[12];
    UINT32 sleepType = type;
    lan->PrepareForSleep(lan, &sleepType);
    Report3("lan.sleep.", Decimal(type, digits), ".returned", 1);
    Report3("lan.sleep.", Decimal(type, digits), ".config", lan->Config);
  }
  lan->ApplyPowerPolicy(lan);
  Report("lan.policy.returned", 1);
}

void RunCardReader() {
  CARD_READER_RESTORE_PROTOCOL* restore = nullptr;
  Report("restore.locate", Locate(CARD_READER_RESTORE_PROTOCOL_GUID, &restore));
  if (restore != nullptr) {
    const Installation where = FindInstallation(CARD_READER_RESTORE_PROTOCOL_GUID);
    Report("restore.on_smm_copy", IsSmmCopy(where.Handle));
    Report("restore.function_in_image", InImage(where, reinterpret_cast<void*>(restore->Restore)));
    Report("restore.status", restore->Restore());
    Report("restore.again", restore->Restore());
  }
  void* ready = nullptr;
  Report("ready.locate", Locate(CARD_READER_READY_PROTOCOL_GUID, &ready));
  Report("ready.interface", reinterpret_cast<UINTN>(ready));
}

void RunBattery() {
  BATTERY_ID_PROTOCOL* battery = nullptr;
  Report("battery.locate", Locate(BATTERY_ID_PROTOCOL_GUID, &battery));
  if (battery == nullptr) {
    return;
  }
  const Installation where = FindInstallation(BATTERY_ID_PROTOCOL_GUID);
  Report("battery.interface_in_image", InImage(where, battery));
  Report("battery.function_in_image",
         InImage(where, reinterpret_cast<void*>(battery->QueryBatteryMatch)));
  for (UINT64 type : kBatteryQueryTypes) {
    char digits[12];
    Report3("battery.query.", Decimal(static_cast<UINT32>(type), digits), "",
            battery->QueryBatteryMatch(type));
  }
}

void RunDeviceFlag() {
  UINT8* flag = nullptr;
  Report("flag.locate", Locate(DEVICE_FLAG_PROTOCOL_GUID, &flag));
  if (flag == nullptr) {
    return;
  }
  const Installation where = FindInstallation(DEVICE_FLAG_PROTOCOL_GUID);
  Report("flag.interface_in_image", InImage(where, flag));
  Report("flag.value", *flag);
}

void ReportBoardState() {
  BOARD_DATA_PROTOCOL* data = nullptr;
  if (!EFI_ERROR(Locate(BOARD_DATA_PROTOCOL_GUID, &data))) {
    Report("board.kbc_config_byte", data->BoardDataArea1->KbcConfigByte);
    Report("board.board_code_word", data->BoardDataArea1->BoardCodeWord);
    Report("board.feature_bits", data->BoardDataArea2->FeatureBits);
    Report("board.device_detected", data->BoardDataArea2->DeviceDetected);
    Report("board.battery_scan_done", data->BoardDataArea2->BatteryScanDone);
    Report("board.battery_match_flags", data->BoardDataArea2->BatteryMatchFlags);
  }
  BYTE_STORE_PROTOCOL* store = nullptr;
  if (!EFI_ERROR(Locate(BYTE_STORE_PROTOCOL_GUID, &store))) {
    UINT8 value = 0;
    store->ReadByte(kStoreRememberedFlag, &value);
    Report("store.item51", value);
  }
  Report("standin.variables", StandInLog->VariableStatus);
  Report("standin.register_calls", StandInLog->RegisterCalls);
  Report("standin.smm_copies", StandInLog->SmmCopiesStarted);
  Report("standin.in_smm_true", StandInLog->InSmmTrueAnswers);
  Report("standin.in_smm_false", StandInLog->InSmmFalseAnswers);
  Report("standin.smst_requests", StandInLog->SmstRequests);
  Report("standin.hook_calls", StandInLog->HookCalls);
  Report("standin.smmio_port_accesses", StandInLog->SmmIoPortAccesses);
  Report("standin.smmio_memory_accesses", StandInLog->SmmIoMemoryAccesses);
  Report("standin.signal_calls", StandInLog->SignalCalls);
  Report("standin.signal_arms", StandInLog->SignalArms);
  Report("standin.signal_last", StandInLog->LastSignal);
  Report("standin.signal_last_level", StandInLog->LastLevel);
  Report("standin.gate_queries", StandInLog->GateQueries);
  Report("standin.kbc_queries", StandInLog->KbcQueries);
  Report("standin.store_writes", StandInLog->StoreWrites);
  Report("standin.smm_variable_reads", StandInLog->SmmVariableReads);
  Report("standin.smm_variable_writes", StandInLog->SmmVariableWrites);
  Report("standin.boot_script_writes", StandInLog->BootScriptWrites);
}

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ModuleLibInit(ImageHandle, SystemTable);
  RunnerImage = ImageHandle;
  Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(SystemTable->ConOut);
  // The boot manager arms a five-minute watchdog for a boot option; the host test keeps its
  // own, shorter, time limit.
  LibBootServices->SetWatchdogTimer(0, 0, 0, nullptr);

  Print("\r\n@@ begin 0x1\r\n");
  ReportMachine();
  EFI_HANDLE standIn = nullptr;
  UINT8 exitCode = kRunnerNoStandIn;
  if (EFI_ERROR(LoadAndStart("BoardStandIn", kStandInPath, &standIn)) ||
      EFI_ERROR(Locate(STAND_IN_LOG_PROTOCOL_GUID, &StandInLog))) {
    Print("runner failed: the board stand-in did not load or start\r\n");
  } else {
    const LanRegisters before = ReadLanRegisters();
    Report("qemu.rp3.command", before.Value[0]);
    Report("qemu.lan.command", before.Value[3]);
    ReportForeignRegisters("before");
    exitCode = DispatchVolume(*SystemTable, standIn);
    if (exitCode == kRunnerFinished) {
      RunLanSleep();
      Report("lan.registers_changed", ChangedRegisters(before, ReadLanRegisters()));
      ReportForeignRegisters("after");
      RunCardReader();
      RunBattery();
      RunDeviceFlag();
      ReportBoardState();
    }
  }
  Report("exit", exitCode);
  Print("@@ end 0x1\r\n");
  PortOut8(kDebugExitPort, exitCode);
  return EFI_SUCCESS;
}
