/*
 * Builds the parts common to every simulated board and publishes its protocols and PPI to the
 * firmware core. The constructor makes the board current, and the static protocol functions find
 * their state through that pointer because their signatures carry no board. Interfaces are created
 * outside SMRAM first. InstallBoardProtocols later moves the ones named in `smram` and then
 * installs whatever `missing` does not name, so both sets must be filled in before it runs. The S3
 * functions reset the devices that lose power and replay the boot script over them.
 */
#include "sim/board/board.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "board/status_code.h"
#include "sim/base/names.h"
#include "sim/firmware/variable_services.h"

namespace sim {

// The functions behind the board's own protocol slots. They are static so that they match the
// firmware calling convention, and the struct is a friend of Board so that they can reach its
// private call counter.
struct BoardProducers {
  static EFI_STATUS EFIAPI ProvideCell(SMM_LIB_HOOK_PROTOCOL* /*This*/, void** Cell) {
    FirmwareCore& core = CurrentCore();
    // Traced before the argument check, so a call with a null cell still shows in the trace, while
    // lib_hook_calls_ counts only calls that wrote the cell.
    core.TraceService("SMM_LIB_HOOK.ProvideCell", Cell ? "" : "(null cell)");
    if (Cell == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Cell = reinterpret_cast<void*>(kLibHookCellValue);
    ++CurrentBoard().lib_hook_calls_;
    return EFI_SUCCESS;
  }

  // SMM_VARIABLE_PROTOCOL: the runtime variable services, reached from SMM.
  static EFI_STATUS EFIAPI SmmGetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                          UINT32* Attributes, UINTN* DataSize, void* Data) {
    // The knob passed here belongs to the SMM entry point, so a fault set on it is told apart by
    // which service was called.
    return GetVariableAs(FaultKnob::kSmmGetVariable, VariableName, VendorGuid, Attributes, DataSize,
                         Data);
  }
  static EFI_STATUS EFIAPI SmmGetNextVariableName(UINTN* /*VariableNameSize*/,
                                                  CHAR16* /*VariableName*/,
                                                  EFI_GUID* /*VendorGuid*/) {
    // The arguments are ignored and left untouched; a caller that enumerates variables gets
    // EFI_UNSUPPORTED on its first call.
    CurrentCore().TraceService("SmmVariable.GetNextVariableName", "not provided by this board");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SmmSetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                          UINT32 Attributes, UINTN DataSize, const void* Data) {
    return SetVariableAs(FaultKnob::kSmmSetVariable, VariableName, VendorGuid, Attributes, DataSize,
                         Data);
  }
};

namespace {

// Not owned: set by the constructor and cleared by the destructor of the board it points to.
Board* g_current_board = nullptr;
// The status-code protocols are opaque blocks of this size.
constexpr size_t kStatusCodeSize = 64;

} // namespace

Board& CurrentBoard() {
  // Throwing here turns a service call made outside a board's lifetime into a clear error instead
  // of a null dereference.
  if (g_current_board == nullptr) {
    throw std::logic_error("no simulated board is running");
  }
  return *g_current_board;
}

Board::Board() : hw(trace, clock), core(arena, trace, clock, hw) {
  g_current_board = this;
  // The hooks are set in the body because they read the clock and the core, and the core is built
  // after the trace. They capture `this`, which stays valid because a Board cannot be copied or
  // moved.
  trace.now = [this] { return clock.Now(); };
  trace.current_image = [this] {
    const LoadedImage* image = core.RunningImage();
    return image ? std::string_view(image->Label()) : std::string_view();
  };
  core.SetImageDirectory(PLATFORM_HOST_IMAGE_DIR);

  // The board data areas belong to the board; the modules read and write fields in place.
  board_data_ = arena.New<BOARD_DATA_PROTOCOL>();
  // Sized by kBoardDataAreaSize rather than by the struct, since BoardDataArea() promises 0x400
  // readable bytes for each area.
  board_data_->BoardDataArea0 =
      static_cast<BOARD_DATA_AREA0*>(arena.Allocate(kBoardDataAreaSize, 16));
  board_data_->BoardDataArea1 =
      static_cast<BOARD_DATA_AREA1*>(arena.Allocate(kBoardDataAreaSize, 16));
  board_data_->BoardDataArea2 =
      static_cast<BOARD_DATA_AREA2*>(arena.Allocate(kBoardDataAreaSize, 16));

  board_signal = &AddDevice<BoardSignalProducer>(arena, core);
  board_query = &AddDevice<BoardQueryProducer>(arena, core);
  byte_store = &AddDevice<ByteStoreProducer>(arena, core);
  device_id = &AddDevice<DeviceIdProducer>(arena, core);
  board_info_ = arena.New<BOARD_INFO_PPI>();
  lib_hook_ = arena.New<SMM_LIB_HOOK_PROTOCOL>();
  core.Export<BoardProducers::ProvideCell>(&lib_hook_->ProvideCell, "SMM_LIB_HOOK.ProvideCell");
  smm_variable_ = arena.New<SMM_VARIABLE_PROTOCOL>();
  core.Export<BoardProducers::SmmGetVariable>(&smm_variable_->GetVariable,
                                              "SmmVariable.GetVariable");
  core.Export<BoardProducers::SmmGetNextVariableName>(&smm_variable_->GetNextVariableName,
                                                      "SmmVariable.GetNextVariableName");
  core.Export<BoardProducers::SmmSetVariable>(&smm_variable_->SetVariable,
                                              "SmmVariable.SetVariable");
  // The status-code protocols are opaque to the modules: they only remember where they are.
  status_code_runtime_ = arena.Allocate(kStatusCodeSize, 16);
  smm_status_code_ = arena.Allocate(kStatusCodeSize, 16);
}

Board::~Board() {
  // If a newer board has already taken over, the pointer is its own and must stay. An older board
  // still alive does not become current again when the newer one goes.
  if (g_current_board == this) {
    g_current_board = nullptr;
  }
}

std::vector<const RegisterSource*> Board::RegisterSources() const {
  std::vector<const RegisterSource*> sources;
  // The explicit list type converts the different device pointers to their common base; devices
  // the board lacks are null and are skipped.
  for (const RegisterSource* source :
       std::initializer_list<const RegisterSource*>{gpio, acpi, window, lan, rcba}) {
    if (source != nullptr) {
      sources.push_back(source);
    }
  }
  return sources;
}

std::vector<std::string> Board::LoseS3Power() {
  std::vector<std::string> lost;
  // Either function may be null, so a board with only function 1 and no chipset block returns a
  // single name.
  for (CardReaderFunction* fn : {card_reader_fn0, card_reader_fn1}) {
    if (fn != nullptr) {
      fn->PowerOnReset();
      lost.push_back(fn->Name());
    }
  }
  if (rcba != nullptr) {
    rcba->PowerOnReset();
    lost.push_back("chipset configuration registers");
  }
  return lost;
}

size_t Board::ReplayS3BootScript() {
  return core.ReplayBootScript();
}

size_t Board::ResumeFromS3() {
  // The reset must come first: run after the replay, it would wipe out the register values the
  // script had just restored.
  LoseS3Power();
  return ReplayS3BootScript();
}

uint8_t* Board::BoardDataArea(unsigned index) const {
  switch (index) {
  case 0:
    return reinterpret_cast<uint8_t*>(board_data_->BoardDataArea0);
  case 1:
    return reinterpret_cast<uint8_t*>(board_data_->BoardDataArea1);
  // Any index other than 0 or 1 selects area 2, so callers must keep to 0-2 themselves.
  default:
    return reinterpret_cast<uint8_t*>(board_data_->BoardDataArea2);
  }
}

std::vector<Board::Product> Board::Products() const {
  // Built afresh on each call, because MoveToSmram changes the interface pointers; a list taken
  // before a move would hold the old addresses.
  return {
      {"EFI_SMM_BASE_PROTOCOL", EFI_SMM_BASE_PROTOCOL_GUID, core.SmmBase()},
      {"EFI_BOOT_SCRIPT_SAVE_PROTOCOL", EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, core.BootScriptSave()},
      {"STATUS_CODE_RUNTIME_PROTOCOL", STATUS_CODE_RUNTIME_PROTOCOL_GUID, status_code_runtime_},
      {"SMM_STATUS_CODE_PROTOCOL", SMM_STATUS_CODE_PROTOCOL_GUID, smm_status_code_},
      {"SMM_LIB_HOOK_PROTOCOL", SMM_LIB_HOOK_PROTOCOL_GUID, lib_hook_},
      {"BOARD_DATA_PROTOCOL", BOARD_DATA_PROTOCOL_GUID, board_data_},
      {"SMM_VARIABLE_PROTOCOL", SMM_VARIABLE_PROTOCOL_GUID, smm_variable_},
      {"BOARD_SIGNAL_PROTOCOL", BOARD_SIGNAL_PROTOCOL_GUID, board_signal->Interface()},
      {"BOARD_QUERY_PROTOCOL", BOARD_QUERY_PROTOCOL_GUID, board_query->Interface()},
      {"BYTE_STORE_PROTOCOL", BYTE_STORE_PROTOCOL_GUID, byte_store->Interface()},
      {"DEVICE_ID_PROTOCOL", DEVICE_ID_PROTOCOL_GUID, device_id->Interface()},
  };
}

std::vector<std::string> Board::MissableNames() const {
  std::vector<std::string> names;
  for (const Product& p : Products()) {
    names.emplace_back(p.name);
  }
  names.emplace_back("BOARD_INFO_PPI");
  return names;
}

std::string Board::BoardProductName(const EFI_GUID& guid) const {
  for (const Product& p : Products()) {
    if (GuidEquals(p.guid, guid)) {
      return p.name;
    }
  }
  // The PPI is checked apart because Products() lists protocols only. An empty result means the
  // board does not produce the GUID; `missing` plays no part here.
  return GuidEquals(guid, BOARD_INFO_PPI_GUID) ? "BOARD_INFO_PPI" : "";
}

void Board::MoveToSmram(const std::string& product) {
  // A product moves once. Installing again finds its name in in_smram_ and leaves the interface
  // where it is.
  if (!in_smram_.insert(product).second) {
    return;
  }
  // Takes the member pointer by reference, so the board's own field ends up pointing at the new
  // place. The size is passed in because the status-code blocks are void pointers with no size of
  // their own.
  const auto move = [this](auto*& interface, size_t size) {
    interface = static_cast<std::remove_reference_t<decltype(interface)>>(
        core.MoveToSmram(interface, size));
  };
  if (product == "EFI_SMM_BASE_PROTOCOL") {
    core.MoveSmmBaseToSmram();
  } else if (product == "EFI_BOOT_SCRIPT_SAVE_PROTOCOL") {
    core.MoveBootScriptSaveToSmram();
  } else if (product == "STATUS_CODE_RUNTIME_PROTOCOL") {
    move(status_code_runtime_, kStatusCodeSize);
  } else if (product == "SMM_STATUS_CODE_PROTOCOL") {
    move(smm_status_code_, kStatusCodeSize);
  } else if (product == "SMM_LIB_HOOK_PROTOCOL") {
    move(lib_hook_, sizeof(*lib_hook_));
  } else if (product == "BOARD_DATA_PROTOCOL") {
    // The protocol; the data areas it points at stay where the boot-time drivers reach them.
    move(board_data_, sizeof(*board_data_));
  } else if (product == "SMM_VARIABLE_PROTOCOL") {
    move(smm_variable_, sizeof(*smm_variable_));
  } else if (product == "BOARD_SIGNAL_PROTOCOL") {
    board_signal->MoveToSmram();
  } else if (product == "BOARD_QUERY_PROTOCOL") {
    board_query->MoveToSmram();
  } else if (product == "BYTE_STORE_PROTOCOL") {
    byte_store->MoveToSmram();
  } else if (product == "DEVICE_ID_PROTOCOL") {
    device_id->MoveToSmram();
  } else {
    // "BOARD_INFO_PPI" also ends here: it can be named in `missing`, but it is a PPI and has no
    // SMRAM form.
    throw std::logic_error("not a board protocol: " + product);
  }
}

void Board::InstallBoardProtocols() {
  // Moves come before the Products() call below so that the addresses installed are the final
  // ones. A name in both `smram` and `missing` is moved but not installed.
  for (const std::string& name : smram) {
    MoveToSmram(name);
  }
  for (const Product& p : Products()) {
    if (missing.count(p.name) == 0) {
      // The handle starts out null and is passed by address, with the same variable used for each
      // protocol so that they share one handle.
      core.Install(&board_handle_, p.guid, p.interface, "board");
    }
  }
}

void Board::InstallBoardPpis() {
  // Tested by name here because the PPI is not among Products(), so the loop over protocols never
  // sees it.
  if (missing.count("BOARD_INFO_PPI") != 0) {
    return;
  }
  core.InstallBoardPpi(BOARD_INFO_PPI_GUID, board_info_);
}

} // namespace sim
