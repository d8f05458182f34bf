// A simulated board: the arena, the virtual clock, the trace, the hardware and the firmware
// core, with the board's own protocol producers. One board runs at a time; constructing a board
// makes it the running one.
#pragma once

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/board_data.h"
#include "board/board_info_ppi.h"
#include "board/smm_lib_hook.h"
#include "board/smm_variable.h"
#include "sim/base/arena.h"
#include "sim/base/clock.h"
#include "sim/base/trace.h"
#include "sim/board/board_query_producer.h"
#include "sim/board/board_signal_producer.h"
#include "sim/board/byte_store_producer.h"
#include "sim/board/device_id_producer.h"
#include "sim/firmware/firmware_core.h"
#include "sim/hw/card_reader.h"
#include "sim/hw/chipset_config.h"
#include "sim/hw/embedded_controller.h"
#include "sim/hw/hardware.h"
#include "sim/hw/index_window.h"
#include "sim/hw/keyboard_controller.h"
#include "sim/hw/lan_controller.h"
#include "sim/hw/pch.h"
#include "sim/hw/pci.h"
#include "sim/hw/pci_io.h"
#include "sim/hw/smi_port.h"

namespace sim {

// The board data fields the modules read and write in place, by name: board files set them and
// boardsim shows their changes.
struct BoardDataField {
  const char* name;
  unsigned area;
  unsigned offset;
  unsigned width; // bytes
  bool flags;     // a set of flag bits; else one value (an enable, a code, a done marker)
};
inline constexpr BoardDataField kBoardDataFields[] = {
    {"CardReaderEnable", 0, offsetof(BOARD_DATA_AREA0, CardReaderEnable), 1, false},
    {"KbcConfigByte", 1, offsetof(BOARD_DATA_AREA1, KbcConfigByte), 1, true},
    {"BoardCodeWord", 1, offsetof(BOARD_DATA_AREA1, BoardCodeWord), 2, false},
    {"FeatureBits", 2, offsetof(BOARD_DATA_AREA2, FeatureBits), 4, true},
    {"DeviceDetected", 2, offsetof(BOARD_DATA_AREA2, DeviceDetected), 1, false},
    {"BatteryScanDone", 2, offsetof(BOARD_DATA_AREA2, BatteryScanDone), 1, false},
    {"BatteryMatchFlags", 2, offsetof(BOARD_DATA_AREA2, BatteryMatchFlags), 1, true},
};

// The value the board's SMM library hook writes into the cell the SMM bootstrap hands it.
inline constexpr uint64_t kLibHookCellValue = 0x5EED0000CAFEull;

class BoardDescription;

class Board {
public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // What the board file calls the board, and what it says of it.
  std::string name = "unnamed board";
  // The board file it was built from, when it was (ResetBoard powers it on again from it).
  std::shared_ptr<const BoardDescription> built_from;
  std::string description;

  // Declared in dependency order: each member is built from the ones above it.
  Arena arena;
  VirtualClock clock;
  Trace trace;
  Hardware hw;
  FirmwareCore core;

  // ---- Devices. The board owns every device model it attaches.
  template <class T, class... Args>
  T& AddDevice(Args&&... args) {
    auto device = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *device;
    devices_.push_back(std::move(device));
    return ref;
  }

  // ---- The device models a board description attached, for tests and boardsim to set knobs on
  // and read state from; null where the board has none.
  std::array<PchRootPort*, 8> root_ports{}; // 0:28.0-7
  PchRootPort* lan_root_port = nullptr;     // the port above the LAN controller
  LanController* lan = nullptr;
  PchLpcBridge* lpc = nullptr;
  GpioBlock* gpio = nullptr;
  AcpiPmBlock* acpi = nullptr;
  IndexDataWindow* window = nullptr; // 0xFD70/0xFD74, the EC's register file
  EmbeddedController* ec = nullptr;  // ports 0x62/0x66, with its window registers
  PciIoDecoder* pci_io = nullptr;
  // The card reader's two functions behind 0:28.6, and the chipset configuration registers
  // (RCBA window) with the function-disable register.
  CardReaderFunction* card_reader_fn0 = nullptr;
  CardReaderFunction* card_reader_fn1 = nullptr;
  ChipsetConfigBlock* rcba = nullptr;
  // BOARD_SIGNAL_PROTOCOL's producer, on every board.
  BoardSignalProducer* board_signal = nullptr;
  // BOARD_QUERY_PROTOCOL's producer, on every board; the description sets its answers.
  BoardQueryProducer* board_query = nullptr;
  KeyboardController* kbc = nullptr; // ports 0x60/0x64
  SmiPort* smi_port = nullptr;       // software SMI command port 0xB2
  // BYTE_STORE_PROTOCOL's and DEVICE_ID_PROTOCOL's producers, on every board; the description
  // sets the items and the devices.
  ByteStoreProducer* byte_store = nullptr;
  DeviceIdProducer* device_id = nullptr;

  // The devices outside PCI configuration space whose registers the account follows.
  std::vector<const RegisterSource*> RegisterSources() const;

  // ---- The platform's S3 power sequence (kS3Cycle below). In S3 the card reader's functions and
  // the chipset configuration registers lose power; the rest of the board keeps it.
  // The power goes: what loses power in S3 goes back to its power-on values. Returns what lost
  // power, by name, in that order (empty on a board with none of it).
  std::vector<std::string> LoseS3Power();
  // The power is back: the firmware replays the S3 boot script the drivers recorded at boot,
  // against the hardware as the power loss left it. Returns the number of entries replayed.
  size_t ReplayS3BootScript();
  // Power comes back after S3, with nothing run in between: the power loss, then the boot-script
  // replay. Returns the number of entries replayed.
  size_t ResumeFromS3();

  // ---- Board protocols. Each is produced on the board's own handle unless its name is in
  // `missing` when InstallBoardProtocols runs: "EFI_SMM_BASE_PROTOCOL",
  // "EFI_BOOT_SCRIPT_SAVE_PROTOCOL", "STATUS_CODE_RUNTIME_PROTOCOL", "SMM_STATUS_CODE_PROTOCOL",
  // "SMM_LIB_HOOK_PROTOCOL", "BOARD_DATA_PROTOCOL", "SMM_VARIABLE_PROTOCOL",
  // "BOARD_SIGNAL_PROTOCOL", "BOARD_QUERY_PROTOCOL", "BYTE_STORE_PROTOCOL", "DEVICE_ID_PROTOCOL".
  // The SMM variable protocol works on the core's variable store; its calls are traced, and
  // fail through the knobs, as "SmmVariable.GetVariable" and "SmmVariable.SetVariable".
  std::set<std::string> missing;
  // The board protocols produced in SMRAM, by the same names: InstallBoardProtocols places their
  // interfaces there, and SMM code calling them makes no call-out. The others are boot-time
  // products outside SMRAM. Unless a board says otherwise, the ones made to be called from SMM
  // come from the board's SMM drivers.
  std::set<std::string> smram = {"SMM_STATUS_CODE_PROTOCOL", "SMM_LIB_HOOK_PROTOCOL",
                                 "SMM_VARIABLE_PROTOCOL", "BOARD_SIGNAL_PROTOCOL"};
  void InstallBoardProtocols();
  // The board's protocols and its PPI by name: what `missing` takes.
  std::vector<std::string> MissableNames() const;
  // The name under which the board produces `guid` (a protocol or its PPI), or empty when the
  // board does not produce it.
  std::string BoardProductName(const EFI_GUID& guid) const;
  EFI_HANDLE BoardHandle() const { return board_handle_; }

  // ---- Board PPI for the PEI phase: BOARD_INFO_PPI, installed into the PPI database by the
  // board ("board" as installer) unless "BOARD_INFO_PPI" is in `missing` when InstallBoardPpis
  // runs. The PPI lives in the arena; SetBoardIndex changes it in place, before or after.
  void InstallBoardPpis();
  BOARD_INFO_PPI* BoardInfo() const { return board_info_; }
  void SetBoardIndex(uint32_t index) { board_info_->BoardIndex = index; }

  BOARD_DATA_PROTOCOL* BoardData() const { return board_data_; }
  // Byte views of the three board data areas, each kBoardDataAreaSize long.
  static constexpr size_t kBoardDataAreaSize = 0x400;
  uint8_t* BoardDataArea(unsigned index) const;
  // How many times the SMM library hook was called.
  unsigned LibHookCalls() const { return lib_hook_calls_; }

private:
  friend struct BoardProducers;
  struct Product {
    const char* name;
    EFI_GUID guid;
    void* interface;
  };
  // Every board protocol with its interface, in the order InstallBoardProtocols installs them.
  std::vector<Product> Products() const;
  void MoveToSmram(const std::string& product);
  std::set<std::string> in_smram_; // the products moved so far

  std::vector<std::shared_ptr<void>> devices_;
  EFI_HANDLE board_handle_ = nullptr;
  BOARD_DATA_PROTOCOL* board_data_ = nullptr;
  BOARD_INFO_PPI* board_info_ = nullptr;
  SMM_LIB_HOOK_PROTOCOL* lib_hook_ = nullptr;
  SMM_VARIABLE_PROTOCOL* smm_variable_ = nullptr;
  void* status_code_runtime_ = nullptr;
  void* smm_status_code_ = nullptr;
  unsigned lib_hook_calls_ = 0;
};

// The steps of a whole S3 cycle, in the order the platform runs them: the LAN driver's sleep
// entry (PrepareForSleep(3)) in an SMI, the power loss (Board::LoseS3Power), the boot-script
// replay once the power is back (Board::ReplayS3BootScript), then in SMIs the card reader's
// Restore and the LAN power policy (ApplyPowerPolicy).
enum class S3Step { kSleepEntry, kPowerLoss, kBootScriptReplay, kCardReaderRestore, kPowerPolicy };
inline constexpr S3Step kS3Cycle[] = {S3Step::kSleepEntry, S3Step::kPowerLoss,
                                      S3Step::kBootScriptReplay, S3Step::kCardReaderRestore,
                                      S3Step::kPowerPolicy};

// The board that is running now: the one constructed last and not yet destroyed. The firmware
// core's services and the board's producers find their board through it.
Board& CurrentBoard();

// The built-in default board (sim/board/default_board.json): the PCH's root ports 0:28.0,
// 0:28.3 (with the LAN controller on bus 2) and 0:28.6 (with the card reader's two functions on
// bus 3), the LPC bridge 0:31.0, the GPIO and ACPI PM blocks, the PM timer, the EC's index/data
// window, PCI I/O above 0x2000, and every board protocol. Also the EC on 0x62/0x66 (revision 3,
// battery 1 present with the reference identification "CP999999-01", battery 2 absent) and the
// battery gate (BOARD_QUERY tag 0x5555) answering 1; the keyboard controller on 0x60/0x64 and
// the software SMI port 0xB2; BOARD_INFO_PPI with board index 3 for the PEI phase.
std::unique_ptr<Board> MakeDefaultBoard();

} // namespace sim
