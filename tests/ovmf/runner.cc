// Runner for the OVMF run: booted by the firmware as the removable-media boot file. It looks at
// QEMU's machine, loads the board stand-in and the six x64 modules through the core's
// LoadImage/StartImage in a dispatch order, finds each produced protocol, calls the runtime
// services, and prints what it saw on ConOut (the serial port) as "@@ <key> <hex value>"
// lines. It judges nothing: the host test holds the expected values. At the end it ends QEMU
// through the isa-debug-exit port.
#include "board/board_data.h"
#include "board/byte_store.h"
#include "cpu/port_io.h"
#include "protocols/battery_id.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"
#include "stand_in_log.h"
#include "startup/module_lib.h"
#include "uefi/uefi.h"

namespace {

// QEMU's isa-debug-exit device: a byte written here ends QEMU with exit code (byte << 1) | 1.
constexpr UINT16 kDebugExitPort = 0xF4;
constexpr UINT8 kRunnerFinished = 0x10;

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

// Where the runner finds the images on its own FAT volume.
constexpr const CHAR16* kStandInPath = u"\\platform\\OvmfBoardStandIn.efi";

struct Module {
  const char* Name;
  const CHAR16* Path;
  bool Smm;
};

// A dispatch order: the two SMM drivers first, as a Framework DXE phase loads them early, then
// the boot-service drivers.
constexpr Module kModules[] = {
    {"LanSleepSmm", u"\\platform\\LanSleepSmm.efi", true},
    {"CardReaderSmm", u"\\platform\\CardReaderSmm.efi", true},
    {"CardReaderDxe", u"\\platform\\CardReaderDxe.efi", false},
    {"BatteryIdDxe", u"\\platform\\BatteryIdDxe.efi", false},
    {"KbcSetupDxe", u"\\platform\\KbcSetupDxe.efi", false},
    {"DeviceFlagDxe", u"\\platform\\DeviceFlagDxe.efi", false},
};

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
  char key[64];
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

// What each module meets on this machine; the host test states what that must lead to.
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
EFI_STATUS LoadAndStart(const char* Name, const CHAR16* Path) {
  EFI_DEVICE_PATH_PROTOCOL* path = FileDevicePath(Path);
  EFI_HANDLE image = nullptr;
  const EFI_STATUS load =
      path == nullptr ? EFI_NOT_FOUND
                      : LibBootServices->LoadImage(FALSE, RunnerImage, path, nullptr, 0, &image);
  Report3("load.", Name, "", load);
  if (EFI_ERROR(load)) {
    return load;
  }
  const EFI_STATUS entry = LibBootServices->StartImage(image, nullptr, nullptr);
  Report3("entry.", Name, "", entry);
  return entry;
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

void LoadModules() {
  for (const Module& module : kModules) {
    const UINT32 copiesBefore = StandInLog->SmmCopiesStarted;
    LoadAndStart(module.Name, module.Path);
    if (!module.Smm) {
      continue;
    }
    const UINT32 copies = StandInLog->SmmCopiesStarted - copiesBefore;
    Report3("smm_copies.", module.Name, "", copies);
    if (copies == 1 && copiesBefore < kStandInMaxSmmCopies) {
      Report3("smm_entry.", module.Name, "", StandInLog->SmmCopyEntryStatus[copiesBefore]);
    }
  }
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
  const EFI_STATUS standIn = LoadAndStart("BoardStandIn", kStandInPath);
  if (!EFI_ERROR(standIn) && !EFI_ERROR(Locate(STAND_IN_LOG_PROTOCOL_GUID, &StandInLog))) {
    const LanRegisters before = ReadLanRegisters();
    Report("qemu.rp3.command", before.Value[0]);
    Report("qemu.lan.command", before.Value[3]);
    ReportForeignRegisters("before");
    LoadModules();
    RunLanSleep();
    Report("lan.registers_changed", ChangedRegisters(before, ReadLanRegisters()));
    ReportForeignRegisters("after");
    RunCardReader();
    RunBattery();
    RunDeviceFlag();
    ReportBoardState();
  }
  Print("@@ end 0x1\r\n");
  PortOut8(kDebugExitPort, kRunnerFinished);
  return EFI_SUCCESS;
}
