// CardReaderSmm entry: the Framework SMM driver's two runs. The SMRAM run installs
// CARD_READER_RESTORE_PROTOCOL, finds the card reader behind root port 0:28.6, captures the
// registers the restore service writes back, and switches the controller and its port off when
// the board data asks for the card reader off.
#include "board/board_data.h"
#include "card_reader_smm.h"
#include "startup/module_lib.h"

constinit CARD_READER_RESTORE_PROTOCOL CardReaderRestoreInterface = {.Restore = Restore};
constinit UINT32 CardReaderBus = 0;
constinit UINT32 SavedRootPortBusNumbers = 0;
constinit UINT32 SavedF0 = 0;
constinit UINT32 SavedF4 = 0;
constinit UINT32 SavedE8 = 0;
constinit UINT32 SavedDC = 0;
constinit UINT32 SavedD8 = 0;
constinit UINT32 Saved90Fn0 = 0;
constinit UINT32 Saved90Fn1 = 0;
constinit UINT8 RootPortSwitchedOff = 0;
constinit UINT32 ChipsetConfigBase = 0;

namespace {

// The entry's own copy of the SMM base protocol.
constinit EFI_SMM_BASE_PROTOCOL* CardReaderSmmBase = nullptr;

} // namespace

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN inSmm = FALSE;
  if (EFI_ERROR(SmmDriverBootstrap(ImageHandle, SystemTable, &inSmm))) {
    return EFI_UNSUPPORTED;
  }
  BootScriptInit(ImageHandle, SystemTable);
  LibBootServices->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void**>(&CardReaderSmmBase));
  // The boot-time copy has handed the image to the SMM core; the SMRAM copy does the work.
  if (!inSmm) {
    return EFI_ABORTED;
  }

  if (CardReaderSmmBase != nullptr) {
    CardReaderSmmBase->GetSmstLocation(CardReaderSmmBase, &LibSmst);
  }
  // Every register access below goes through the SMM system table.
  if (LibSmst == nullptr) {
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS status =
      LibBootServices->InstallProtocolInterface(&ImageHandle, &CARD_READER_RESTORE_PROTOCOL_GUID,
                                                EFI_NATIVE_INTERFACE, &CardReaderRestoreInterface);
  if (EFI_ERROR(status)) {
    return status;
  }

  SavedRootPortBusNumbers = PciCfgRead32(kCardReaderRootPort.At(kPciBridgeBusNumbers));
  CardReaderBus = RootPortSecondaryBus(kCardReaderRootPortFunction);
  if (CardReaderBus == 0) {
    return EFI_SUCCESS;
  }
  if (PciCfgRead32(CardReaderFn0(kPciVendorDevice)) != kCardReaderIdentity) {
    CardReaderBus = 0;
    return EFI_SUCCESS;
  }

  SavedF0 = PciCfgRead32(CardReaderFn0(kCrConfigF0));
  SavedF4 = PciCfgRead32(CardReaderFn0(kCrConfigF4));
  SavedE8 = PciCfgRead32(CardReaderFn0(kCrConfigE8));
  SavedDC = PciCfgRead32(CardReaderFn0(kCrConfigDC));
  SavedD8 = PciCfgRead32(CardReaderFn0(kCrConfigD8));
  Saved90Fn0 = PciCfgRead32(CardReaderFn0(kCrConfig90));
  Saved90Fn1 = PciCfgRead32(CardReaderFn1(kCrConfig90));

  // Bit 6 of 0xDC cleared; the value written is the one restored later.
  UINT32 lock = WriteLockRelease();
  const UINT32 dcConfigured = PciCfgRead32(CardReaderFn0(kCrConfigDC)) & ~kCrDCBit6;
  SavedDC = dcConfigured;
  PciCfgWrite32(CardReaderFn0(kCrConfigDC), dcConfigured);
  WriteLockRestore(lock);

  BOARD_DATA_PROTOCOL* boardData = nullptr;
  status = LibBootServices->LocateProtocol(&BOARD_DATA_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&boardData));
  if (EFI_ERROR(status)) {
    return EFI_UNSUPPORTED;
  }
  if (boardData->BoardDataArea0->CardReaderEnable != 0) {
    return EFI_SUCCESS;
  }

  // Switch-off. 0xDC is kept as written here: once the port is off, a read of it returns all
  // ones, and that must never be what the restore service writes back.
  lock = WriteLockRelease();
  const UINT32 dcSwitchedOff = PciCfgRead32(CardReaderFn0(kCrConfigDC)) & ~kCrDCBit0;
  PciCfgWrite32(CardReaderFn0(kCrConfigDC), dcSwitchedOff);
  WriteLockRestore(lock);
  CardReaderPowerOff(CardReaderFn0(kCrPmcsr));
  CardReaderPowerOff(CardReaderFn1(kCrPmcsr));
  ChipsetConfigBase = ReadChipsetConfigBase();
  DisableRootPort(kCardReaderRootPortNumber);
  RootPortSwitchedOff = 1;
  SavedDC = dcSwitchedOff;

  // On resume from S3 the function-disable register is back at its power-on value: the resume
  // script sets the port's bit again (when there is a register to set it in).
  if (ChipsetConfigBase == 0) {
    return EFI_SUCCESS;
  }
  UINT32 disableBit = FunctionDisableRootPort(kCardReaderRootPortNumber);
  UINT32 keepMask = 0xFFFFFFFF;
  const UINT64 functionDisable = ChipsetConfigBase + kRcbaFunctionDisable;
  BootScriptMemReadWrite(EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EfiBootScriptWidthUint32, functionDisable,
                         &disableBit, &keepMask);
  BootScriptMemReadWrite(EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EfiBootScriptWidthUint32, functionDisable,
                         &disableBit, &keepMask);
  return EFI_SUCCESS;
}
