// The six x64 modules in a real UEFI firmware core: boots QEMU's q35 machine with Debian's OVMF
// once (tests/ovmf/run_ovmf.sh), where the runner has OVMF's own DXE dispatcher start the
// drivers from the platform volume, then checks the runner's serial report against what each
// module must do on that machine, and the order the drivers started in against boardsim's on a
// board like the stand-in (stand_in_board.json).
//
// QEMU's machine is not our board. What each module meets there, and what it must then do:
//
// - LanSleepSmm: a generic PCIe root port (1b36:000c) at 00:1c.3 with an RTL8139 behind it, so
//   it finds a controller and runs every sequence on real configuration space and on the
//   controller's I/O block. There is no GPIO block at 0x800, no ACPI PM block at 0x1800 (OVMF
//   puts it at 0x600) and no EC window at 0xFD70/0xFD74: writes there go nowhere and reads give
//   all ones, so the PCI Express wake status at 0x1820 never reads clear and the PME drain must
//   end at its bound instead of spinning. The RTL8139 has no power-management capability: its
//   register 0x44 reads 0, so sleep types 3 and 4 find the controller not armed.
// - CardReaderSmm and CardReaderDxe: 00:1c.6 has a secondary bus with nothing on it, so the
//   identity check fails: the SMRAM copy installs its restore protocol and captures nothing,
//   Restore answers EFI_UNSUPPORTED without touching hardware, the boot driver answers
//   EFI_UNSUPPORTED. The chipset configuration registers (RCBA) are never reached.
// - BatteryIdDxe: the PM timer at 0x1808 reads all ones, which puts the scan window in the past:
//   the first query marks the scan done with no cycle run and no EC access (an EC status port
//   reading 0xFF would otherwise cost 2.5 s per wait).
// - KbcSetupDxe: the i8042 at 0x60/0x64 takes the three bytes at once. The board code in the
//   board data differs from the reported one, but byte-store item 2 holds its bit, so no
//   software SMI is written to 0xB2 (the ICH9's APM control port on q35).
// - DeviceFlagDxe: touches no hardware; the stand-in reports the flagged device.
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runner_exit.h"

namespace {

constexpr int kLauncherTimedOut = 124;
constexpr int kLauncherException = 125;
constexpr int kBootSeconds = 90;

constexpr uint64_t kSuccess = 0;
constexpr uint64_t kErrorBit = uint64_t{1} << 63;
constexpr uint64_t kUnsupported = kErrorBit | 3;

constexpr uint64_t kQemuRootPortId = 0x000C1B36; // 1b36:000c
constexpr uint64_t kRtl8139Id = 0x813910EC;      // 10ec:8139
constexpr uint64_t kAllOnes32 = 0xFFFFFFFF;

// The six drivers of the platform volume; the PEI module in it is not the DXE core's.
const std::vector<std::string> kDrivers = {"LanSleepSmm",  "CardReaderSmm", "CardReaderDxe",
                                           "BatteryIdDxe", "KbcSetupDxe",   "DeviceFlagDxe"};

struct Boot {
  int status = -1;
  std::string launcher;                   // what run_ovmf.sh printed, its verdict last
  std::string log;                        // the serial output, escapes stripped
  std::map<std::string, uint64_t> report; // "@@ key value" lines
};

std::string StripTerminalEscapes(const std::string& text) {
  static const std::regex kEscape("\x1B(\\[[0-9;?]*[A-Za-z]|[()][A-Za-z0-9])|\r");
  return std::regex_replace(text, kEscape, "");
}

// Runs a shell command; returns its exit status (-1 when it did not exit) and its output.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output->append(buffer, n);
  }
  const int raw = pclose(pipe);
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

Boot RunBoot() {
  Boot boot;
  const std::string command =
      fmt::format("'{}' '{}' '{}' '{}' {} 2>&1", OVMF_LAUNCHER, OVMF_FIRMWARE_DIR,
                  OVMF_TEST_IMAGE_DIR, OVMF_SERIAL_LOG, kBootSeconds);
  boot.status = RunCommand(command, &boot.launcher);
  std::cout << boot.launcher << std::flush;
  std::ifstream in(OVMF_SERIAL_LOG, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  boot.log = StripTerminalEscapes(text.str());
  static const std::regex kLine("@@ ([A-Za-z0-9_.]+) 0x([0-9a-f]+)");
  for (auto it = std::sregex_iterator(boot.log.begin(), boot.log.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    boot.report[(*it)[1].str()] = std::stoull((*it)[2].str(), nullptr, 16);
  }
  return boot;
}

// One boot for every case: the first case to ask starts it.
const Boot& TheBoot() {
  static const Boot boot = RunBoot();
  return boot;
}

std::optional<uint64_t> Reported(const std::string& key) {
  const auto it = TheBoot().report.find(key);
  return it == TheBoot().report.end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

enum class Match { kEquals, kNonZero };

// The expectations live here, in the test; the runner prints only what it saw. Every failure
// shows both: "key: expected 0x.., got 0x.. (why)".
struct Expectation {
  const char* key;
  uint64_t value;
  const char* reason;
  Match match = Match::kEquals;
};

std::string Expected(const Expectation& e) {
  return e.match == Match::kNonZero ? std::string("non-zero") : fmt::format("{:#x}", e.value);
}

void ExpectReport(const std::vector<Expectation>& table) {
  for (const Expectation& e : table) {
    const std::optional<uint64_t> got = Reported(e.key);
    if (!got) {
      ADD_FAILURE() << e.key << ": expected " << Expected(e) << ", got nothing (no such line in "
                    << "the report) (" << e.reason << ")";
      continue;
    }
    const bool ok = e.match == Match::kNonZero ? *got != 0 : *got == e.value;
    if (!ok) {
      ADD_FAILURE() << e.key << ": expected " << Expected(e) << ", got "
                    << fmt::format("{:#x}", *got) << " (" << e.reason << ")";
    }
  }
}

// The order the dispatcher started the drivers in, from the report's "start.<name>" places.
std::vector<std::string> OvmfOrder() {
  std::vector<std::pair<uint64_t, std::string>> placed;
  for (const std::string& name : kDrivers) {
    if (const std::optional<uint64_t> place = Reported("start." + name); place && *place != 0) {
      placed.emplace_back(*place, name);
    }
  }
  std::sort(placed.begin(), placed.end());
  std::vector<std::string> order;
  for (const auto& [place, name] : placed) {
    order.push_back(name);
  }
  return order;
}

// The report's "feeds.<producer>.<consumer>" lines: the consumer's dependency expression waits
// for a protocol the producer installed, at the event the value names.
struct Feed {
  std::string producer;
  std::string consumer;
  uint64_t installedAt;
};

std::vector<Feed> Feeds() {
  std::vector<Feed> feeds;
  static const std::regex kKey("feeds\\.([A-Za-z0-9_]+)\\.([A-Za-z0-9_]+)");
  for (const auto& [key, value] : TheBoot().report) {
    std::smatch m;
    if (std::regex_match(key, m, kKey)) {
      feeds.push_back({m[1].str(), m[2].str(), value});
    }
  }
  return feeds;
}

TEST(OvmfBoot, RunnerEndsQemuWithoutHangOrException) {
  const Boot& boot = TheBoot();
  const int finished = QemuExitStatus(kRunnerFinished);
  EXPECT_NE(boot.status, kLauncherTimedOut) << "no end within " << kBootSeconds << " s: a hang";
  EXPECT_NE(boot.status, kLauncherException) << "the firmware reported a processor exception";
  EXPECT_EQ(boot.status, finished)
      << "launcher exit status: expected " << finished << " (the runner finished its report), got "
      << boot.status << "; the launcher said:\n"
      << boot.launcher;
  EXPECT_EQ(boot.log.find("!!!! "), std::string::npos) << "firmware error report in the log";
  EXPECT_TRUE(boot.report.count("begin") && boot.report.count("end")) << "the report is incomplete";
  if (HasFailure()) {
    ADD_FAILURE() << "serial log:\n" << boot.log;
  }
}

TEST(OvmfBoot, MachineIsTheOneTheExpectationsAssume) {
  ExpectReport({
      {"qemu.rp3.id", kQemuRootPortId, "generic PCIe root port at 00:1c.3"},
      {"qemu.rp3.bus", 0, "OVMF gave 00:1c.3 a secondary bus", Match::kNonZero},
      {"qemu.lan.id", kRtl8139Id, "the RTL8139 behind 00:1c.3"},
      {"qemu.lan.io_bar", 1, "its register 0x10 is an I/O BAR, as the LAN manager expects"},
      {"qemu.rp6.id", kQemuRootPortId, "generic PCIe root port at 00:1c.6"},
      {"qemu.rp6.bus", 0, "OVMF gave 00:1c.6 a secondary bus", Match::kNonZero},
      {"qemu.rp6.behind", kAllOnes32, "nothing behind 00:1c.6"},
      {"qemu.pm_timer", kAllOnes32, "no ACPI PM block at 0x1800 (OVMF's is at 0x600)"},
      {"qemu.ec_status", 0xFF, "no EC at 0x62/0x66"},
      {"qemu.window_data", 0xFF, "nothing at 0xFD70/0xFD74"},
      {"qemu.kbc_input_full", 0, "an i8042 at 0x60/0x64 with its input buffer empty"},
  });
}

TEST(OvmfBoot, CoreDispatcherStartsEveryDriverOfTheVolume) {
  ExpectReport({
      {"load.BoardStandIn", kSuccess, "the stand-in loads from the FAT volume"},
      {"entry.BoardStandIn", kSuccess, "variables written, board protocols installed"},
      {"fv.read", kSuccess, "platform-modules.fv read from the FAT volume"},
      {"fv.drivers", 6, "six DRIVER files in the volume (the PEI module is not one)"},
      {"fv.process", kSuccess, "the core took the volume: headers, checksums, file system"},
      {"fv.dispatch", kSuccess, "the dispatcher started at least one driver"},
      {"dispatch.starts", 6, "every driver's entry ran, each once"},
      {"start.LanSleepSmm", 0, "its expression held: SMM base, SMM variables, board signal",
       Match::kNonZero},
      {"start.CardReaderSmm", 0,
       "its expression held once CardReaderDxe installed its ready "
       "protocol",
       Match::kNonZero},
      {"start.CardReaderDxe", 0, "board query and board data", Match::kNonZero},
      {"start.BatteryIdDxe", 0, "board query and board data", Match::kNonZero},
      {"start.KbcSetupDxe", 0, "board data, byte store, board query", Match::kNonZero},
      {"start.DeviceFlagDxe", 0, "board data, device IDs, byte store", Match::kNonZero},
      {"feeds.CardReaderDxe.CardReaderSmm", 0,
       "CardReaderDxe installed CARD_READER_READY_PROTOCOL, which CardReaderSmm waits for",
       Match::kNonZero},
      // The core unloads a driver whose entry returns an error.
      {"resident.LanSleepSmm", 1, "boot-time copy: registered with the SMM base, EFI_SUCCESS"},
      {"resident.CardReaderSmm", 0, "the boot-time copy always ends with EFI_ABORTED"},
      {"resident.CardReaderDxe", 0, "identity check fails behind 00:1c.6: EFI_UNSUPPORTED"},
      {"resident.BatteryIdDxe", 1, "board query and board data found, protocol installed"},
      {"resident.KbcSetupDxe", 1, "the i8042 took 0xCA, 0x20, 0x20 without a timeout"},
      {"resident.DeviceFlagDxe", 1, "Setup read, device reported, flag installed"},
      {"smm_copies.LanSleepSmm", 1, "Register started exactly one SMRAM copy"},
      {"smm_entry.LanSleepSmm", kSuccess,
       "SMRAM copy: Setup read through SMM variables, controller found, board signal found"},
      {"smm_copies.CardReaderSmm", 1, "Register started exactly one SMRAM copy"},
      {"smm_entry.CardReaderSmm", kSuccess,
       "SMRAM copy: protocol installed; nothing with the card reader's identity behind 00:1c.6"},
      {"smm_copies.CardReaderDxe", 0, "a boot-service driver registers nothing"},
      {"smm_copies.BatteryIdDxe", 0, "a boot-service driver registers nothing"},
      {"smm_copies.KbcSetupDxe", 0, "a boot-service driver registers nothing"},
      {"smm_copies.DeviceFlagDxe", 0, "a boot-service driver registers nothing"},
  });
}

// A driver starts only after every protocol its expression waits for is installed: for each
// protocol one driver of the volume installed and another waits for (CardReaderDxe's ready
// protocol and CardReaderSmm among them, required above), the waiting driver's start comes
// later in the stand-in's numbering of events.
TEST(OvmfBoot, DriversStartAfterTheProtocolsTheyWaitFor) {
  const std::vector<Feed> feeds = Feeds();
  ASSERT_FALSE(feeds.empty()) << "no driver of the volume installed a protocol another waits for";
  for (const Feed& f : feeds) {
    const std::optional<uint64_t> start = Reported("start_event." + f.consumer);
    ASSERT_TRUE(start.has_value()) << "start_event." << f.consumer << ": missing";
    EXPECT_GT(*start, f.installedAt)
        << f.consumer << " started at event " << *start << ", before " << f.producer
        << " installed what it waits for (event " << f.installedAt << ")";
  }
}

std::vector<std::string> BoardsimOrder(std::string* failure) {
  std::string output;
  const std::string command = fmt::format("'{}' --board '{}' --images real --image-dir '{}' --json",
                                          OVMF_BOARDSIM, OVMF_STAND_IN_BOARD, OVMF_FIRMWARE_DIR);
  const int status = RunCommand(command, &output);
  const nlohmann::json account = nlohmann::json::parse(output, nullptr, false);
  if (status != 0 || account.is_discarded() || !account.contains("dispatch")) {
    *failure = fmt::format("{} exited with {}:\n{}", command, status, output);
    return {};
  }
  // The account's dispatch order: every module it started, with its phase and pass.
  std::vector<std::string> order;
  for (const nlohmann::json& started :
       account["dispatch"].value("order", nlohmann::json::array())) {
    if (started.value("phase", "") == "DXE") {
      order.push_back(started.value("module", ""));
    }
  }
  return order;
}

// boardsim's DXE order on a board like the stand-in, against the order OVMF's dispatcher
// started the same drivers in. Both dispatch in passes and take the drivers of a pass in volume
// order, so the orders are the same; where one driver feeds another, the producer comes first.
TEST(OvmfBoot, DispatchOrderAgreesWithBoardsim) {
  std::string failure;
  const std::vector<std::string> boardsim = BoardsimOrder(&failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::vector<std::string> ovmf = OvmfOrder();
  std::cout << fmt::format("OVMF's dispatcher: {}\nboardsim:          {}\n", fmt::join(ovmf, ", "),
                           fmt::join(boardsim, ", "));
  EXPECT_EQ(boardsim, ovmf);
  const auto place = [](const std::vector<std::string>& order, const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  const std::vector<Feed> feeds = Feeds();
  ASSERT_FALSE(feeds.empty()) << "the OVMF run showed no driver feeding another";
  for (const Feed& f : feeds) {
    EXPECT_LT(place(boardsim, f.producer), place(boardsim, f.consumer))
        << f.consumer << " waits for a protocol " << f.producer << " installs: expected "
        << f.producer << " first (as OVMF's dispatcher has it), boardsim has "
        << fmt::format("{}", fmt::join(boardsim, ", "));
  }
}

TEST(OvmfBoot, EveryProducedProtocolIsFoundWithItsLayout) {
  ExpectReport({
      {"lan.locate", kSuccess, "LAN_SLEEP_PROTOCOL installed"},
      {"lan.installations", 1, "by the SMRAM copy only"},
      {"lan.on_smm_copy", 1, "on the SMRAM copy's image handle"},
      {"lan.interface_in_image", 1, "the interface is the module's static instance"},
      {"lan.functions_in_image", 1, "offsets 0 and 8 point into the SMRAM copy"},
      {"lan.config", 0x07, "present, enabled, wake from S5 (Setup items 27=0, 53=1, 54=0, 38=0)"},
      {"restore.locate", kSuccess, "CARD_READER_RESTORE_PROTOCOL installed"},
      {"restore.on_smm_copy", 1, "on the SMRAM copy's image handle"},
      {"restore.function_in_image", 1, "offset 0 points into the SMRAM copy"},
      {"ready.locate", kSuccess,
       "CARD_READER_READY_PROTOCOL installed before the failing check; the core leaves it when "
       "it unloads CardReaderDxe"},
      {"ready.interface", 0, "a null interface"},
      {"battery.locate", kSuccess, "BATTERY_ID_PROTOCOL installed"},
      {"battery.interface_in_image", 1, "the interface is the module's static record"},
      {"battery.function_in_image", 1, "offset 0 points into BatteryIdDxe"},
      {"flag.locate", kSuccess, "DEVICE_FLAG_PROTOCOL installed"},
      {"flag.interface_in_image", 1, "the interface is the module's flag byte"},
      {"flag.value", 1, "the stand-in reports the flagged device for selector 10"},
  });
}

TEST(OvmfBoot, EveryRuntimeCallReturns) {
  ExpectReport({
      {"lan.sleep.3.returned", 1, "not armed (no PME enable): wake off, bounded drain, D3"},
      {"lan.sleep.4.returned", 1, "not armed: bounded drain, D3"},
      {"lan.sleep.5.returned", 1, "armed by Setup: root-port and ACPI wake, bounded drain"},
      {"lan.sleep.16.returned", 1, "as type 5"},
      {"lan.sleep.17.returned", 1, "as type 5"},
      {"lan.sleep.18.returned", 1, "as type 5"},
      {"lan.sleep.5.config", 0x07, "the Setup refresh through SMM variables keeps Config"},
      {"lan.sleep.18.config", 0x07, "the Setup refresh through SMM variables keeps Config"},
      {"lan.policy.returned", 1, "enabled policy: PHY on, wake GPIO, board wake disarmed"},
      {"lan.registers_changed", 0,
       "root port 00:1c.3 and the controller put back as found (command, buses, I/O, BAR)"},
      {"restore.status", kUnsupported, "no card reader was captured"},
      {"restore.again", kUnsupported, "Restore keeps no state between calls"},
      {"battery.query.0", 0, "the scan window had passed: no battery matched"},
      {"battery.query.1", 0, "the scan window had passed: no battery matched"},
      {"battery.query.2", 0, "the scan window had passed: no battery matched"},
  });
}

TEST(OvmfBoot, BoardDataAndStoreHoldWhatTheModulesLeft) {
  ExpectReport({
      {"board.kbc_config_byte", 0x20, "reported code 0x0411 maps to 0x20"},
      {"board.board_code_word", 0x0412, "the marker nibble of 0xF412 is cleared"},
      {"board.feature_bits", 0x400, "device seen with Setup 0x11B = 0: bit 10 set"},
      {"board.device_detected", 1, "device seen with Setup 0x11B = 0"},
      {"board.battery_scan_done", 1, "the first gated query ran the (empty) scan"},
      {"board.battery_match_flags", 0, "no cycle ran, so nothing matched"},
      {"store.item51", 1, "the device flag is remembered in item 51"},
  });
}

TEST(OvmfBoot, ModulesReachedTheCoreAndBoardThroughTheStandIn) {
  ExpectReport({
      {"standin.variables", kSuccess, "the setup channels were written with SetVariable"},
      {"standin.register_calls", 2, "one Register per SMM driver's boot-time copy"},
      {"standin.smm_copies", 2, "one SMRAM copy per SMM driver"},
      {"standin.in_smm_true", 2, "each SMRAM copy asked InSmm once and got TRUE"},
      {"standin.in_smm_false", 2, "each boot-time copy asked InSmm once and got FALSE"},
      {"standin.smst_requests", 4, "bootstrap and entry of each SMRAM copy"},
      {"standin.hook_calls", 4, "once per bootstrap run: two runs of two drivers"},
      {"standin.smmio_port_accesses", 0, "the SMRAM copies reach ports via SmmIo", Match::kNonZero},
      {"standin.smmio_memory_accesses", 0, "no card reader: the RCBA register is never touched"},
      {"standin.signal_calls", 12, "disarm at entry, per sleep entry and in the policy; arm x4"},
      {"standin.signal_arms", 4, "armed tails of types 5, 16, 17, 18 arm the board wake"},
      {"standin.signal_last", 66, "board signal 66"},
      {"standin.signal_last_level", 0, "the policy disarms last"},
      {"standin.gate_queries", 3, "one battery gate query per QueryBatteryMatch call"},
      {"standin.kbc_queries", 1, "KbcSetupDxe queries the code once"},
      {"standin.store_writes", 1, "DeviceFlagDxe writes item 51 once"},
      {"standin.smm_variable_reads", 10,
       "Setup read at entry for items 27 and 53 (54 and 38 cached), then twice per refresh of "
       "types 5, 16, 17, 18"},
      {"standin.smm_variable_writes", 0, "LanSleepSmm reads only Setup items: nothing created"},
      {"standin.boot_script_writes", 0, "the card reader stays on: no S3 entries"},
  });
}

} // namespace
