// CardReaderDxe entry: announces itself, requires the board's protocols, finds the card reader
// behind root port 0:28.6 and programs it.
#include "card_reader_dxe.h"
#include "protocols/card_reader.h"
#include "startup/module_lib.h"

constinit BOARD_QUERY_PROTOCOL* BoardQuery = nullptr;
constinit BOARD_DATA_PROTOCOL* BoardData = nullptr;
constinit UINT32 CardReaderBus = 0;

MODULE_ENTRY_POINT(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ModuleLibInit(ImageHandle, SystemTable);
  // Installed on every run, before anything can fail: its presence is the whole message.
  LibBootServices->InstallProtocolInterface(&ImageHandle, &CARD_READER_READY_PROTOCOL_GUID,
                                            EFI_NATIVE_INTERFACE, nullptr);

  EFI_STATUS status = LibBootServices->LocateProtocol(&BOARD_QUERY_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<void**>(&BoardQuery));
  if (EFI_ERROR(status)) {
    return EFI_UNSUPPORTED;
  }
  status = LibBootServices->LocateProtocol(&BOARD_DATA_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&BoardData));
  if (EFI_ERROR(status)) {
    return EFI_UNSUPPORTED;
  }

  CardReaderBus = RootPortSecondaryBus(kCardReaderRootPortFunction);
  if (CardReaderBus == 0) {
    return EFI_UNSUPPORTED;
  }
  if (!CardReaderIdentified()) {
    return EFI_UNSUPPORTED;
  }

  ConfigureCardReader();
  return EFI_SUCCESS;
}
