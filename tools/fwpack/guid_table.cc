/*
 * Holds a fixed table that ties C names to GUID values, kinds and descriptions, and answers
 * lookups in it. The table is built at compile time and never changes, so callers need no set-up
 * call and no particular order. ReadSourceInf uses FindGuid to refuse a name the table lacks, and
 * module_table writes the entries it finds as C++ source through GuidToCInitializer. A GUID named
 * in a module description therefore needs its entry here first.
 */
#include "guid_table.h"

#include <fmt/core.h>

#include "board/board_data.h"
#include "board/board_info_ppi.h"
#include "board/board_query.h"
#include "board/board_signal.h"
#include "board/byte_store.h"
#include "board/device_id.h"
#include "board/setup_variable.h"
#include "board/smm_lib_hook.h"
#include "board/smm_variable.h"
#include "board/status_code.h"
#include "protocols/battery_id.h"
#include "protocols/board_index.h"
#include "protocols/card_reader.h"
#include "protocols/device_flag.h"
#include "protocols/lan_sleep.h"
#include "uefi/boot_script.h"
#include "uefi/device_path.h"
#include "uefi/framework_smm.h"

namespace fwpack {
namespace {

using enum GuidKind;

// The names are compared as text with the [Protocols], [Ppis] and [Guids] lines of module
// descriptions, so renaming an entry makes ReadSourceInf reject each description that still uses
// the old name. Names must be unique, since FindGuid stops at the first match and a second entry
// of the same name would never be returned.
constexpr NamedGuid kKnownGuids[] = {
    // Produced by the modules.
    {"gLanSleepProtocolGuid", Protocol, LAN_SLEEP_PROTOCOL_GUID,
     "LAN_SLEEP_PROTOCOL: LAN sleep-entry and power-policy handlers, in SMRAM (LanSleepSmm)"},
    {"gCardReaderRestoreProtocolGuid", Protocol, CARD_READER_RESTORE_PROTOCOL_GUID,
     "CARD_READER_RESTORE_PROTOCOL: card-reader restore service, in SMRAM (CardReaderSmm)"},
    {"gCardReaderReadyProtocolGuid", Protocol, CARD_READER_READY_PROTOCOL_GUID,
     "CARD_READER_READY_PROTOCOL: null interface, the card reader has been programmed "
     "(CardReaderDxe)"},
    {"gBatteryIdProtocolGuid", Protocol, BATTERY_ID_PROTOCOL_GUID,
     "BATTERY_ID_PROTOCOL: battery identification query (BatteryIdDxe)"},
    {"gDeviceFlagProtocolGuid", Protocol, DEVICE_FLAG_PROTOCOL_GUID,
     "DEVICE_FLAG_PROTOCOL: one-byte flag, the flagged device is on board (DeviceFlagDxe)"},
    {"gBoardIndex0PpiGuid", Ppi, BOARD_INDEX0_PPI_GUID, "BOARD_INDEX0_PPI: marker, board index 0"},
    {"gBoardIndex1PpiGuid", Ppi, BOARD_INDEX1_PPI_GUID, "BOARD_INDEX1_PPI: marker, board index 1"},
    {"gBoardIndex2PpiGuid", Ppi, BOARD_INDEX2_PPI_GUID, "BOARD_INDEX2_PPI: marker, board index 2"},
    {"gBoardIndex3PpiGuid", Ppi, BOARD_INDEX3_PPI_GUID, "BOARD_INDEX3_PPI: marker, board index 3"},
    {"gBoardIndex4PpiGuid", Ppi, BOARD_INDEX4_PPI_GUID, "BOARD_INDEX4_PPI: marker, board index 4"},
    {"gBoardIndex5PpiGuid", Ppi, BOARD_INDEX5_PPI_GUID, "BOARD_INDEX5_PPI: marker, board index 5"},
    {"gBoardIndex6PpiGuid", Ppi, BOARD_INDEX6_PPI_GUID, "BOARD_INDEX6_PPI: marker, board index 6"},
    {"gBoardIndexHobGuid", Guid, BOARD_INDEX_HOB_GUID,
     "BOARD_INDEX_HOB: GUID HOB holding the board index (BoardPpiPei)"},
    // The board's own protocols and PPI.
    {"gBoardDataProtocolGuid", Protocol, BOARD_DATA_PROTOCOL_GUID,
     "BOARD_DATA_PROTOCOL: pointers to the board data areas"},
    {"gBoardQueryProtocolGuid", Protocol, BOARD_QUERY_PROTOCOL_GUID,
     "BOARD_QUERY_PROTOCOL: board value queries by tag"},
    {"gByteStoreProtocolGuid", Protocol, BYTE_STORE_PROTOCOL_GUID,
     "BYTE_STORE_PROTOCOL: numbered byte items"},
    {"gDeviceIdProtocolGuid", Protocol, DEVICE_ID_PROTOCOL_GUID,
     "DEVICE_ID_PROTOCOL: device identifier pairs by selector"},
    {"gBoardSignalProtocolGuid", Protocol, BOARD_SIGNAL_PROTOCOL_GUID,
     "BOARD_SIGNAL_PROTOCOL: board signal levels, callable from SMM"},
    {"gSmmVariableProtocolGuid", Protocol, SMM_VARIABLE_PROTOCOL_GUID,
     "SMM_VARIABLE_PROTOCOL: variable read and write inside SMM"},
    {"gSmmLibHookProtocolGuid", Protocol, SMM_LIB_HOOK_PROTOCOL_GUID,
     "SMM_LIB_HOOK_PROTOCOL: platform hook called by the SMM driver start-up"},
    {"gStatusCodeRuntimeProtocolGuid", Protocol, STATUS_CODE_RUNTIME_PROTOCOL_GUID,
     "STATUS_CODE_RUNTIME_PROTOCOL: status-code reporting at boot time"},
    {"gSmmStatusCodeProtocolGuid", Protocol, SMM_STATUS_CODE_PROTOCOL_GUID,
     "SMM_STATUS_CODE_PROTOCOL: status-code reporting in SMM"},
    {"gBoardInfoPpiGuid", Ppi, BOARD_INFO_PPI_GUID, "BOARD_INFO_PPI: the board index in PEI"},
    {"gSetupVariableGuid", Guid, SETUP_VARIABLE_GUID,
     "Vendor GUID of the board's \"Setup\" variable"},
    // Firmware core and Framework protocols.
    {"gEfiSmmBaseProtocolGuid", Protocol, EFI_SMM_BASE_PROTOCOL_GUID,
     "EFI_SMM_BASE_PROTOCOL: Framework SMM base (Register, InSmm, GetSmstLocation)"},
    {"gEfiBootScriptSaveProtocolGuid", Protocol, EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID,
     "EFI_BOOT_SCRIPT_SAVE_PROTOCOL: S3 resume boot script"},
    {"gEfiLoadedImageProtocolGuid", Protocol, EFI_LOADED_IMAGE_PROTOCOL_GUID,
     "EFI_LOADED_IMAGE_PROTOCOL: on the image's own handle"},
    {"gEfiLoadedImageDevicePathProtocolGuid", Protocol, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
     "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL: on the image's own handle"},
};

} // namespace

// The span views the static table, so it stays valid for the whole run and the caller frees
// nothing. Entries come in the order they are written above.
std::span<const NamedGuid> KnownGuids() {
  return kKnownGuids;
}

// Scans from the front and compares whole names, case included: gBoardInfoPpiGuid is found,
// gBoardInfoPpi is not. The pointer leads into the static table, so a caller such as Produces in
// module_table may keep it but must not delete it.
const NamedGuid* FindGuid(std::string_view name) {
  for (const NamedGuid& g : kKnownGuids) {
    if (g.name == name) {
      return &g;
    }
  }
  return nullptr;
}

// A doubled brace in the format string is fmt's escape for one literal brace; the remaining pairs
// take the eleven numbers in order. Each number is padded with zeros to its full width, so a Data1
// of 0x1234 becomes 0x00001234 and a Data4 byte of 7 becomes 0x07.
std::string GuidToCInitializer(const EFI_GUID& g) {
  return fmt::format("{{ 0x{:08X}, 0x{:04X}, 0x{:04X}, {{ 0x{:02X}, 0x{:02X}, 0x{:02X}, 0x{:02X}, "
                     "0x{:02X}, 0x{:02X}, 0x{:02X}, 0x{:02X} }} }}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

} // namespace fwpack
