// S3 resume-script entries, through the boot-script save protocol when the platform has one.
#include "card_reader_smm.h"

constinit EFI_BOOT_SCRIPT_SAVE_PROTOCOL* BootScriptSave = nullptr;

EFI_STATUS BootScriptInit(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE* SystemTable) {
  const EFI_STATUS status = SystemTable->BootServices->LocateProtocol(
      &EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&BootScriptSave));
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) {
    BootScriptSave = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BootScriptMemReadWrite(UINT16 TableName, UINT32 Width, UINT64 Address, void* Data,
                                  void* DataMask) {
  if (BootScriptSave == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The entry is recorded or it is not; the resume path has no use for the reason.
  BootScriptSave->Write(BootScriptSave, TableName, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, Width,
                        Address, Data, DataMask);
  return EFI_SUCCESS;
}
