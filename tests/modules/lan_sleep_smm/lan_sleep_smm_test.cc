// LanSleepSmm on the simulated board, through its real entry point and protocol functions: the
// configuration byte from Setup, the entry's failures, every handled sleep type with its armed and
// not-armed tails, the power policy, and the bounded waits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board/setup_variable.h"
#include "protocols/lan_sleep.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/module_fixture.h"
#include "support/trace_view.h"

namespace {

// Setup offsets of the four LAN items.
constexpr size_t kLanDisabled = 0xFF;    // item 27
constexpr size_t kSetupWake = 0xE5;      // item 53
constexpr size_t kSetupWakeNoArm = 0xE2; // item 54
constexpr size_t kPmeWakeNoArm = 0xE4;   // item 38

constexpr uint32_t kGpioLanWake = 1u << 13;
constexpr uint32_t kLpcBoardWake = 0x50000000;  // 0xA0 bits 28 and 30
constexpr uint32_t kLpcRootPortWake = 1u << 10; // 0xA0 bit 10
constexpr uint32_t kLpcWakeBit = 1u << 27;      // 0xA0 bit 27 (bit 3 of 0xA3)
constexpr uint8_t kWindowLanWake = 0x20;

struct SetupBytes {
  uint8_t lan_disabled = 0;
  uint8_t setup_wake = 0;
  uint8_t setup_wake_no_arm = 0;
  uint8_t pme_wake_no_arm = 0;
};

// The root-port registers the handlers must leave as found.
struct RootPortRegisters {
  uint32_t bus_numbers, command, io_base_limit, power_state;
  bool operator==(const RootPortRegisters&) const = default;
};

// What the board ends in after a call, as the hardware holds it.
struct WakeState {
  unsigned lan_power_state;
  bool lan_pme_enable;
  bool lan_wake_bit;               // I/O block +0x54 bit 5
  uint32_t gpio34, gpio38, gpio64; // bit 13 of each
  bool lpc_wake_bit;               // 0xA0 bit 27
  bool board_wake_armed; // 0xA4 bit 0 and 0xA0 bits 28/30 and window 0xEE bit 5 and signal 0x42
  bool root_port_wake;   // 0xD8 bit 0 and LPC 0xA0 bit 10
};

class LanSleepSmmTest : public sim::testing::SmmDriverTest {
protected:
  LanSleepSmmTest() : SmmDriverTest("LanSleepSmm") {}

  void SetSetup(const SetupBytes& s) {
    const sim::Variable* v = board().core.Variables().Find(u"Setup", SETUP_VARIABLE_GUID);
    std::vector<uint8_t> data = v ? v->data : std::vector<uint8_t>(kSetupVariableSize);
    data[kLanDisabled] = s.lan_disabled;
    data[kSetupWake] = s.setup_wake;
    data[kSetupWakeNoArm] = s.setup_wake_no_arm;
    data[kPmeWakeNoArm] = s.pme_wake_no_arm;
    sim::testing::PutSetup(board(), data);
  }

  LAN_SLEEP_PROTOCOL* Protocol() {
    return static_cast<LAN_SLEEP_PROTOCOL*>(board().core.Find(LAN_SLEEP_PROTOCOL_GUID));
  }

  // Runs one handler inside an SMI; returns the index of its first trace event.
  size_t Sleep(uint32_t type) {
    const size_t first = board().trace.Size();
    board().core.Smi("PrepareForSleep", [&] {
      sim::testing::Returned(board().core.Call(Protocol()->PrepareForSleep, Protocol(), &type));
    });
    return first;
  }

  size_t Policy() {
    const size_t first = board().trace.Size();
    board().core.Smi("ApplyPowerPolicy", [&] {
      sim::testing::Returned(board().core.Call(Protocol()->ApplyPowerPolicy, Protocol()));
    });
    return first;
  }

  void SetLanPmeEnable(bool on) { board().lan->Pm().SetPmeEnable(on); }

  RootPortRegisters RootPort() {
    sim::ConfigSpace& c = board().lan_root_port->Config();
    return {c.Get(sim::PciHeader::kBusNumbers, 4), c.Get(sim::PciHeader::kCommand, 2),
            c.Get(sim::PciHeader::kIoBaseLimit, 2), c.Get(sim::PchRootPort::kPmcsr, 2) & 3u};
  }

  WakeState State() {
    sim::Board& b = board();
    const uint32_t a0 = b.lpc->PmConfigA0();
    const bool window = (b.window->Get(sim::IndexDataWindow::kLanWake) & kWindowLanWake) != 0;
    const bool signal = b.board_signal->Level(66).value_or(0) == 1;
    const bool board_armed =
        (b.lpc->PmConfigA4() & 1) != 0 && (a0 & kLpcBoardWake) == kLpcBoardWake;
    EXPECT_EQ(board_armed, window) << "board wake steps disagree";
    EXPECT_EQ(board_armed, signal) << "board wake signal disagrees";
    return {b.lan->PowerState(),
            b.lan->Pm().PmeEnabled(),
            b.lan->WakeEnabled(),
            b.gpio->Get(0x34) & kGpioLanWake,
            b.gpio->Get(0x38) & kGpioLanWake,
            b.gpio->Get(0x64) & kGpioLanWake,
            (a0 & kLpcWakeBit) != 0,
            board_armed,
            b.lan_root_port->WakeEnabled() && (a0 & kLpcRootPortWake) != 0};
  }
};

// ---- The configuration byte.

struct ConfigCase {
  const char* what;
  SetupBytes setup;
  bool controller;
  uint8_t config;
};

class LanConfigTest : public LanSleepSmmTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(LanConfigTest, EntryDerivesConfigFromSetupAndTheController) {
  const ConfigCase& c = GetParam();
  SetSetup(c.setup);
  if (!c.controller) {
    board().lan_root_port->present = false;
  }
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(Protocol(), nullptr);
  EXPECT_EQ(Protocol()->Config, c.config);
}

INSTANTIATE_TEST_SUITE_P(
    Setup, LanConfigTest,
    ::testing::Values(ConfigCase{"EnabledWakeAndPmeNoArm", {0, 1, 0, 1}, true, 0x17},
                      ConfigCase{"DisabledWithSetupWakeNoArm", {1, 1, 1, 0}, true, 0x0D},
                      ConfigCase{"NoArmIgnoredWithoutSetupWake", {0, 0, 1, 0}, true, 0x03},
                      ConfigCase{"NoControllerKeepsOnlyWakeBits", {0, 1, 1, 1}, false, 0x1C}),
    [](const auto& info) { return info.param.what; });

TEST_F(LanSleepSmmTest, RefreshWithdrawsEnabledButNeverGrantsIt) {
  SetSetup({0, 1, 1, 1});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Protocol()->Config, 0x1F);

  // S3 and S4 do not read Setup: a change waits for the next S5-like entry.
  SetSetup({1, 1, 1, 1});
  Sleep(3);
  EXPECT_EQ(Protocol()->Config, 0x1F);
  Sleep(5);
  EXPECT_EQ(Protocol()->Config, 0x11) << "bits 1-3 cleared, 0 and 4 kept";

  SetSetup({0, 1, 0, 0});
  Sleep(16);
  EXPECT_EQ(Protocol()->Config, 0x05) << "enabled is not granted again; 2-4 follow Setup";

  // A failing Setup read leaves Config exactly as it was.
  SetSetup({0, 0, 0, 1});
  board().core.FailService("SmmVariable.GetVariable", EFI_DEVICE_ERROR);
  Sleep(17);
  EXPECT_EQ(Protocol()->Config, 0x05);
}

// ---- Entry failures.

using sim::testing::EntryFault;
namespace faults = sim::testing::entry_faults;

class LanEntryFaultTest : public LanSleepSmmTest,
                          public ::testing::WithParamInterface<EntryFault> {};

TEST_P(LanEntryFaultTest, EndsAtTheFirstFailure) {
  const EntryFault& c = GetParam();
  SetSetup({0, 1, 0, 0});
  c.arrange(board());
  const EFI_STATUS smram = Boot();
  EXPECT_EQ(boot_status_, c.boot_status) << sim::StatusName(boot_status_);
  if (board().core.FindImage("LanSleepSmm", true) != nullptr) {
    EXPECT_EQ(smram, c.smram_status) << sim::StatusName(smram);
  }
  EXPECT_EQ(Protocol() != nullptr, c.installed);
  const size_t accesses = HardwareEvents(boot_first_, "LanSleepSmm (SMRAM)");
  EXPECT_EQ(accesses != 0, c.hardware_touched) << accesses << " accesses";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LanEntryFaultTest,
    ::testing::Values(
        // A failed start-up is reported, not hidden behind success.
        EntryFault{"SmmBaseMissing", faults::SmmBaseMissing, EFI_NOT_FOUND, EFI_NOT_FOUND, false,
                   false},
        EntryFault{"RegisterFails", faults::RegisterFails, EFI_OUT_OF_RESOURCES,
                   EFI_OUT_OF_RESOURCES, false, false},
        EntryFault{"NoSmst", faults::NoSmst, EFI_SUCCESS, EFI_UNSUPPORTED, false, false},
        EntryFault{"SmmVariableMissing",
                   [](sim::Board& b) { b.core.Uninstall(SMM_VARIABLE_PROTOCOL_GUID); }, EFI_SUCCESS,
                   EFI_UNSUPPORTED, false, false},
        EntryFault{"SetupMissing",
                   [](sim::Board& b) { b.core.Variables().Remove(u"Setup", SETUP_VARIABLE_GUID); },
                   EFI_SUCCESS, EFI_NOT_FOUND, false, false},
        EntryFault{"InstallFails", faults::InstallFails, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false,
                   true},
        EntryFault{"BoardSignalMissing",
                   [](sim::Board& b) { b.core.Uninstall(BOARD_SIGNAL_PROTOCOL_GUID); }, EFI_SUCCESS,
                   EFI_NOT_FOUND, true, true}),
    [](const auto& info) { return info.param.what; });

TEST_F(LanSleepSmmTest, InstallFailureWritesNoHardware) {
  SetSetup({0, 1, 0, 0});
  board().core.FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  Boot();
  for (const auto& e : board().trace.Events()) {
    if (e.image == "LanSleepSmm (SMRAM)") {
      EXPECT_NE(e.kind, sim::TraceKind::kConfigWrite) << sim::Trace::Format(e);
      EXPECT_FALSE(e.kind == sim::TraceKind::kPortWrite && e.address != 0xCF8)
          << sim::Trace::Format(e);
    }
  }
}

TEST_F(LanSleepSmmTest, InitialPowerSequenceFollowsEnabled) {
  // Enabled: the PHY is reset with auto-negotiation, the controller put back as found.
  SetSetup({0, 0, 0, 0});
  const RootPortRegisters root_port = RootPort();
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(board().lan->PhyResets(), 1u);
  EXPECT_FALSE(board().lan->PhyPoweredDown());
  EXPECT_EQ(board().lan->PowerState(), 0u);
  EXPECT_EQ(RootPort(), root_port);
  EXPECT_FALSE(State().board_wake_armed) << "the entry ends by disarming the board wake";
}

// The virtual time from the PHY's power-down word to the controller's move to D3hot: the PHY's
// settle wait, the PM timer reads it makes, and nothing else.
uint64_t PhySettleNs(const sim::Trace& trace, size_t first) {
  std::optional<uint64_t> powered_down;
  for (size_t i = first; i < trace.Size(); ++i) {
    const sim::TraceEvent& e = trace.Events()[i];
    if (e.kind == sim::TraceKind::kPortWrite && e.address == 0x2060 && (e.value & 0x0800) != 0) {
      powered_down = e.time_ns;
    } else if (powered_down && e.kind == sim::TraceKind::kConfigWrite && e.address == 0x80020044 &&
               (e.value & 3) == 3) {
      return e.time_ns - *powered_down;
    }
  }
  ADD_FAILURE() << "no PHY power-down followed by D3hot";
  return 0;
}

TEST_F(LanSleepSmmTest, InitialPowerSequencePowersADisabledControllerDown) {
  SetSetup({1, 0, 0, 0});
  SetLanPmeEnable(true);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_GE(PhySettleNs(board().trace, 0), 1'000'000u) << "the PHY is given 1 ms to settle";
  EXPECT_TRUE(board().lan->PhyPoweredDown());
  EXPECT_EQ(board().lan->PowerState(), 3u);
  EXPECT_FALSE(board().lan->Pm().PmeEnabled());
  EXPECT_EQ(board().gpio->Get(0x34) & kGpioLanWake, 0u);
  EXPECT_EQ(board().gpio->Get(0x38) & kGpioLanWake, 0u);
}

// ---- Sleep entries.

struct SleepCase {
  const char* what;
  uint32_t type;
  SetupBytes setup;
  bool pme_enable_before; // the controller armed by its driver before the call
  WakeState expected;
  bool d3_before = false; // the controller's driver put it in D3hot before the call
};

class LanSleepTest : public LanSleepSmmTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(LanSleepTest, EndsInTheWakeStateOfItsTailWithTheRootPortAsFound) {
  const SleepCase& c = GetParam();
  SetSetup(c.setup);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  SetLanPmeEnable(c.pme_enable_before);
  if (c.d3_before) {
    board().lan->Config().Set(sim::LanController::kPmcsr, 2,
                              board().lan->Config().Get(sim::LanController::kPmcsr, 2) | 3);
  }
  // The controller's I/O wake bit left set by an earlier sleep, so that a tail that leaves it
  // alone shows.
  board().lan->IoRegisters().Set(sim::LanController::kWakeControl, 1, 0x20);
  // The operating system moved the root port since the entry: the handler must reach the
  // controller at its entry-time location all the same and put the port back as it found it.
  board().lan_root_port->Config().Set(sim::PciHeader::kBusNumbers, 4, 0x00000000);
  board().lan_root_port->Config().Set(sim::PciHeader::kCommand, 2, 0x0000);
  board().lan_root_port->Config().Set(sim::PciHeader::kIoBaseLimit, 2, 0x00F0);
  board().lan_root_port->Config().Set(
      sim::PchRootPort::kPmcsr, 2,
      board().lan_root_port->Config().Get(sim::PchRootPort::kPmcsr, 2) | 3);
  const RootPortRegisters root_port = RootPort();
  const uint32_t lan_command = board().lan->Config().Get(sim::PciHeader::kCommand, 2);
  const uint32_t lan_bar = board().lan->Config().Get(sim::LanController::kIoBar, 4);
  const uint32_t lan_unlock = board().lan->IoRegisters().Get(sim::LanController::kUnlock, 1);

  Sleep(c.type);

  const WakeState s = State();
  const WakeState& e = c.expected;
  EXPECT_EQ(s.lan_power_state, e.lan_power_state);
  EXPECT_EQ(s.lan_pme_enable, e.lan_pme_enable);
  EXPECT_EQ(s.lan_wake_bit, e.lan_wake_bit);
  EXPECT_EQ(s.gpio34, e.gpio34);
  EXPECT_EQ(s.gpio38, e.gpio38);
  EXPECT_EQ(s.gpio64, e.gpio64);
  EXPECT_EQ(s.lpc_wake_bit, e.lpc_wake_bit);
  EXPECT_EQ(s.board_wake_armed, e.board_wake_armed);
  EXPECT_EQ(s.root_port_wake, e.root_port_wake);
  EXPECT_EQ(RootPort(), root_port);
  EXPECT_EQ(board().lan->Config().Get(sim::PciHeader::kCommand, 2), lan_command);
  EXPECT_EQ(board().lan->Config().Get(sim::LanController::kIoBar, 4), lan_bar);
  EXPECT_EQ(board().lan->IoRegisters().Get(sim::LanController::kUnlock, 1), lan_unlock)
      << "I/O block left unlocked";
  EXPECT_FALSE(board().lan->Pm().PmeStatus()) << "a pending PME survived the drain";
}

constexpr uint32_t kOn = kGpioLanWake;
// Power-on GPIO values have bit 13 set in 0x34 and 0x38 and clear in 0x64; the entry's enabled
// path leaves them so.
constexpr WakeState kArmedFollowingPme{0, true, true, 0, 0, kOn, true, true, false};

INSTANTIATE_TEST_SUITE_P(
    SleepTypes, LanSleepTest,
    ::testing::Values(
        // S3 and S4 follow the controller's own PME enable and put it back in its power state.
        SleepCase{"S3Armed", 3, {0, 0, 0, 0}, true, kArmedFollowingPme},
        SleepCase{"S3ArmedNoBoardArm",
                  3,
                  {0, 0, 0, 1},
                  true,
                  {0, true, true, 0, 0, kOn, true, false, false}},
        SleepCase{"S3NotArmed",
                  3,
                  {0, 1, 0, 0},
                  false,
                  {3, false, false, kOn, kOn, 0, false, false, false}},
        SleepCase{"S4Armed", 4, {0, 0, 0, 0}, true, kArmedFollowingPme},
        // Armed S3 and S4 bring a controller found in D3hot to D0 to set its wake bit, then put
        // it back in D3hot.
        SleepCase{"S3ArmedFromD3hot",
                  3,
                  {0, 0, 0, 0},
                  true,
                  {3, true, true, 0, 0, kOn, true, true, false},
                  true},
        SleepCase{"S4NotArmedLeavesTheWakeBit",
                  4,
                  {0, 1, 0, 0},
                  false,
                  {3, false, true, kOn, kOn, 0, false, false, false}},
        // S5 and the caller's codes arm the controller themselves from Setup.
        SleepCase{
            "S5SetupWake", 5, {0, 1, 0, 0}, false, {3, true, true, 0, 0, kOn, true, true, true}},
        SleepCase{"Code18SetupWakeNoBoardArm",
                  18,
                  {0, 1, 1, 0},
                  false,
                  {3, true, true, 0, 0, kOn, true, false, true}},
        SleepCase{"S5NoWakeClearsPmeEnable",
                  5,
                  {0, 0, 0, 0},
                  true,
                  {3, false, false, kOn, kOn, 0, false, false, false}},
        SleepCase{"Code16NoWakeClearsPmeEnable",
                  16,
                  {0, 0, 0, 0},
                  true,
                  {3, false, false, kOn, kOn, 0, false, false, false}},
        SleepCase{"Code17NoWakeKeepsPmeEnable",
                  17,
                  {0, 0, 0, 0},
                  true,
                  {3, true, false, kOn, kOn, 0, false, false, false}},
        // Disabled: only the LPC wake bit and the GPIO, the controller untouched.
        // (the entry of a disabled controller already put it in D3hot and released the GPIOs)
        SleepCase{
            "S3Disabled", 3, {1, 1, 0, 0}, true, {3, true, true, kOn, 0, 0, false, false, false}}),
    [](const auto& info) { return info.param.what; });

// ---- The tails in hardware order.

// The register-level operations of a handler from `first` on, one per write the hardware saw,
// in order, named by the register written and the value it took:
//   "LAN PMCSR 0103"     the controller's power state / PME register
//   "LAN WAKECTL 20"     its I/O block's wake control byte
//   "RP4 D8 00000001"    a root port's register (bus numbers, command, I/O window and the
//                        power-state byte that the root port's save and restore move are left
//                        out: other tests pin that the port ends as found)
//   "LPC A0 58000A00"    the LPC bridge's PM configuration dwords, whichever byte was addressed
//   "GPIO 34 00010000"   a GPIO register
//   "GPE0_STS/32 0200"   the ACPI block's GPE0 status and enable, with the write's width
//   "WINDOW EE 61"       the EC window register the LAN wake bit lives in
//   "signal (0x42, 1)"   the board signal call
// The controller's command and BAR (opened and put back around each I/O block access) and its
// I/O block lock are left out as well.
std::vector<std::string> TailOps(const sim::Trace& trace, size_t first) {
  std::vector<std::string> ops;
  const auto& events = trace.Events();
  for (size_t i = first; i < events.size(); ++i) {
    const sim::TraceEvent& e = events[i];
    if (e.kind == sim::TraceKind::kService && e.name == "BoardSignal.SetBoardSignal") {
      ops.push_back(fmt::format("signal {}", e.text));
      continue;
    }
    if (e.kind == sim::TraceKind::kConfigWrite) {
      const unsigned bus = (e.address >> 16) & 0xFF;
      const unsigned device = (e.address >> 11) & 0x1F;
      const unsigned function = (e.address >> 8) & 0x7;
      const unsigned reg = e.address & 0xFC;
      if (bus == 2 && reg == sim::LanController::kPmcsr) {
        ops.push_back(fmt::format("LAN PMCSR {:04X}", e.value));
      } else if (bus == 0 && device == 31 && (reg == 0xA0 || reg == 0xA4)) {
        ops.push_back(fmt::format("LPC {:02X} {:08X}", reg, e.after));
      } else if (bus == 0 && device == 28) {
        const bool save_restore = reg == sim::PciHeader::kBusNumbers ||
                                  reg == sim::PciHeader::kCommand ||
                                  reg == sim::PciHeader::kIoBaseLimit ||
                                  (reg == sim::PchRootPort::kPmcsr && e.width == 1);
        if (!save_restore) {
          ops.push_back(fmt::format("RP{} {:02X} {:08X}", function + 1, reg, e.after));
        }
      }
      continue;
    }
    if (e.kind != sim::TraceKind::kPortWrite) {
      continue;
    }
    const uint64_t port = e.address;
    if (port == 0x2054) {
      ops.push_back(fmt::format("LAN WAKECTL {:02X}", e.value));
    } else if (port == 0x2060) {
      ops.push_back(fmt::format("LAN PHY {:08X}", e.value));
    } else if (port >= 0x800 && port < 0x880) {
      ops.push_back(fmt::format("GPIO {:02X} {:08X}", port - 0x800, e.value));
    } else if (port == 0x1820 || port == 0x1828) {
      ops.push_back(
          fmt::format("GPE0_{}/{} {:04X}", port == 0x1820 ? "STS" : "EN", 8 * e.width, e.value));
    } else if (port == 0xFD74) {
      ops.push_back(fmt::format("WINDOW EE {:02X}", e.value));
    }
  }
  return ops;
}

// The steps every handled type starts with on an enabled controller: DisarmBoardWake.
const std::vector<std::string> kDisarm = {"LPC A4 00000200", "LPC A0 00000A00", "signal (0x42, 0)",
                                          "WINDOW EE 41"};
// LanPmeDrain on the default board with no PME pending: the root ports' DC bit 31 (root ports 1,
// 4 and 7 are present), then the ACPI PCI Express wake status cleared once.
const std::vector<std::string> kDrain = {"RP1 DC 80000000", "RP4 DC 80000000", "RP7 DC 80000000",
                                         "GPE0_STS/32 0200"};
// LanWakeControl with the controller found in D0: to D0 (as found), the wake bit, back.
std::vector<std::string> WakeControl(bool on, const char* pmcsr) {
  return {fmt::format("LAN PMCSR {}", pmcsr), fmt::format("LAN WAKECTL {}", on ? "20" : "00"),
          fmt::format("LAN PMCSR {}", pmcsr)};
}
const std::vector<std::string> kGpioOn = {"GPIO 38 00040000", "GPIO 34 00010000",
                                          "GPIO 64 00002010"};
const std::vector<std::string> kArmBoard = {"LPC A4 00000201", "LPC A0 58000A00",
                                            "signal (0x42, 1)", "WINDOW EE 61"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

struct TailCase {
  const char* what;
  uint32_t type;
  bool armed; // S3/S4: the controller's PME enable; the others: Setup's wake item
  std::vector<std::string> ops;
};

class LanSleepTailTest : public LanSleepSmmTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(LanSleepTailTest, RunsItsStepsInHardwareOrder) {
  const TailCase& c = GetParam();
  SetSetup({0, static_cast<uint8_t>(c.armed ? 1 : 0), 0, 0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // S5 and the caller's codes follow Setup; give the controller the opposite PME enable, so that
  // a tail that looked at it instead would show.
  SetLanPmeEnable(c.type == 3 || c.type == 4 ? c.armed : !c.armed);
  EXPECT_EQ(TailOps(board().trace, Sleep(c.type)), c.ops);
}

// Each not-armed S5 and code-16 tail: wake control off, PME enable cleared, D3hot, drain, the
// LPC wake bit cleared, D3hot again. Codes 17 and 18 leave the PME enable alone.
const std::vector<std::string> kSetupNotArmed = Join({kDisarm,
                                                      WakeControl(false, "0108"),
                                                      {"LAN PMCSR 0008", "LAN PMCSR 000B"},
                                                      kDrain,
                                                      {"LPC A0 00000A00", "LAN PMCSR 000B"}});
const std::vector<std::string> kCode17NotArmed = Join({kDisarm,
                                                       WakeControl(false, "0108"),
                                                       {"LAN PMCSR 010B"},
                                                       kDrain,
                                                       {"LPC A0 00000A00", "LAN PMCSR 010B"}});
// Armed from Setup: root-port and ACPI wake, D0, wake control, PME armed with status cleared,
// D3hot, drain, GPIOs, the LPC wake bit, the board wake.
const std::vector<std::string> kSetupArmed =
    Join({kDisarm,
          {"GPE0_STS/16 0200", "GPE0_EN/16 0200", "RP4 D8 00110001", "RP4 A4 00000108",
           "LPC A0 00000E00", "LAN PMCSR 0008"},
          WakeControl(true, "0008"),
          {"LAN PMCSR 8108", "LAN PMCSR 010B"},
          kDrain,
          kGpioOn,
          {"LPC A0 08000E00", "LPC A4 00000201", "LPC A0 58000E00", "signal (0x42, 1)",
           "WINDOW EE 61"}});

// Armed S3 and S4, following the controller's PME enable.
const std::vector<std::string> kPmeArmed =
    Join({kDisarm, WakeControl(true, "0108"), kDrain, kGpioOn, {"LPC A0 08000A00"}, kArmBoard});

INSTANTIATE_TEST_SUITE_P(
    Tails, LanSleepTailTest,
    ::testing::Values(
        // S3 armed: wake control on, the PME enable saved (a read), drain, GPIOs, LPC wake bit,
        // board wake.
        TailCase{"S3Armed", 3, true, kPmeArmed},
        // S3 not armed: wake control off, drain, LPC wake bit cleared, D3hot.
        TailCase{"S3NotArmed", 3, false,
                 Join({kDisarm,
                       WakeControl(false, "0008"),
                       kDrain,
                       {"LPC A0 00000A00", "LAN PMCSR 000B"}})},
        // S4 armed: as S3 without the save, which writes nothing.
        TailCase{"S4Armed", 4, true, kPmeArmed},
        // S4 not armed: the wake bit is left alone.
        TailCase{"S4NotArmed", 4, false,
                 Join({kDisarm, kDrain, {"LPC A0 00000A00", "LAN PMCSR 000B"}})},
        TailCase{"S5Armed", 5, true, kSetupArmed}, TailCase{"Code16Armed", 16, true, kSetupArmed},
        TailCase{"Code17Armed", 17, true, kSetupArmed},
        TailCase{"Code18Armed", 18, true, kSetupArmed},
        TailCase{"S5NotArmed", 5, false, kSetupNotArmed},
        TailCase{"Code16NotArmed", 16, false, kSetupNotArmed},
        TailCase{"Code17NotArmed", 17, false, kCode17NotArmed},
        TailCase{"Code18NotArmed", 18, false, kCode17NotArmed}),
    [](const auto& info) { return info.param.what; });

TEST_F(LanSleepSmmTest, UnhandledSleepTypesTouchNothing) {
  SetSetup({0, 1, 0, 0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (uint32_t type : {0u, 1u, 2u, 6u, 15u, 19u}) {
    const size_t first = Sleep(type);
    size_t events = 0;
    for (size_t i = first; i < board().trace.Size(); ++i) {
      events += board().trace.Events()[i].kind != sim::TraceKind::kNote;
    }
    EXPECT_EQ(events, 0u) << "sleep type " << type;
  }
}

TEST_F(LanSleepSmmTest, WithoutAControllerOnlyTheBoardWakeIsDisarmed) {
  SetSetup({0, 1, 0, 0});
  board().lan_root_port->present = false;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  board().window->Set(sim::IndexDataWindow::kLanWake, 0x20);
  const size_t first = Sleep(5);
  EXPECT_EQ(board().window->Get(sim::IndexDataWindow::kLanWake) & kWindowLanWake, 0u);
  for (size_t i = first; i < board().trace.Size(); ++i) {
    const sim::TraceEvent& e = board().trace.Events()[i];
    if (e.kind == sim::TraceKind::kConfigRead || e.kind == sim::TraceKind::kConfigWrite) {
      EXPECT_EQ(e.address & 0xFFFFFF00u, 0x8000F800u) << "only the LPC bridge: " << e.name;
    }
  }
}

TEST_F(LanSleepSmmTest, PowerPolicyRestoresThePmeEnableOfTheLastArmedS3) {
  SetSetup({0, 0, 0, 0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  SetLanPmeEnable(true);
  Policy();
  EXPECT_FALSE(board().lan->Pm().PmeEnabled()) << "no armed S3 yet: nothing to restore";

  SetLanPmeEnable(true);
  Sleep(3);
  Policy();
  EXPECT_TRUE(board().lan->Pm().PmeEnabled());
  EXPECT_EQ(board().lan->PhyResets(), 3u) << "entry, then one reset per policy call";
  EXPECT_EQ(board().gpio->Get(0x64) & kGpioLanWake, 0u);
  EXPECT_FALSE(State().board_wake_armed);
}

TEST_F(LanSleepSmmTest, PowerPolicyOnAnEnabledControllerInHardwareOrder) {
  SetSetup({0, 0, 0, 0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const std::vector<std::string> expected = {
      // LanPmeEnableRestore: PME enable as saved by the last armed S3 (none yet).
      "R16 2:0.0 [44] 0008",
      "W16 2:0.0 [44] 0008",
      // LanPhyControl (on), LanSaveAndOpen: command, power state and I/O BAR as found...
      "R16 2:0.0 [04] 0007",
      "R8 2:0.0 [44] 08",
      "R32 2:0.0 [10] 00002001",
      // ...the BAR re-applied from the entry-time base, D0, I/O, memory and bus master on.
      "W32 2:0.0 [10] 00002001",
      "R16 2:0.0 [44] 0008",
      "W16 2:0.0 [44] 0008",
      "R16 2:0.0 [04] 0007",
      "W16 2:0.0 [04] 0007",
      // The PHY word: reset with auto-negotiation restarted.
      "out32 2060 80009200",
      // LanRestore: command, power state, BAR as found.
      "W16 2:0.0 [04] 0007",
      "R16 2:0.0 [44] 0008",
      "W16 2:0.0 [44] 0008",
      "W32 2:0.0 [10] 00002001",
      // The wake GPIO's bit 13 cleared.
      "in32 0864 00000010",
      "out32 0864 00000010",
      // DisarmBoardWake: LPC 0xA4 bit 0, 0xA0 bits 28 and 30, signal 0x42 low, window 0xEE bit 5.
      "R32 0:31.0 [A4] 00000200",
      "W32 0:31.0 [A4] 00000200",
      "R32 0:31.0 [A0] 00000A00",
      "W32 0:31.0 [A0] 00000A00",
      "BoardSignal.SetBoardSignal (0x42, 0)",
      "out8 FD70 EE",
      "in8 FD74 41",
      "out8 FD74 41",
  };
  EXPECT_EQ(sim::testing::HardwareSteps(board().trace, Policy()), expected);
}

TEST_F(LanSleepSmmTest, PowerPolicyPowersADisabledControllerDown) {
  SetSetup({1, 0, 0, 0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  board().lan->Config().Set(sim::LanController::kPmcsr, 2,
                            board().lan->Config().Get(sim::LanController::kPmcsr, 2) & ~3u);
  const RootPortRegisters root_port = RootPort();
  const size_t first = Policy();
  EXPECT_EQ(board().lan->PowerState(), 3u);
  EXPECT_TRUE(board().lan->PhyPoweredDown());
  EXPECT_GE(PhySettleNs(board().trace, first), 1'000'000u) << "the PHY is given 1 ms to settle";
  EXPECT_EQ(RootPort(), root_port);
}

// ---- Invariants from random starting states.

// Whatever the setup items, the root port's and the controller's state the operating system left
// and the handler called, the root port above the controller ends with its bus numbers, command,
// I/O window and power state as found, and the controller with its command and I/O BAR as found.
TEST_F(LanSleepSmmTest, EveryHandlerLeavesTheRootPortAndTheControllersDecodingAsFound) {
  std::mt19937 rounds(20261217);
  for (int round = 0; round < 40; ++round) {
    const uint32_t seed = sim::testing::RoundSeed(rounds);
    SCOPED_TRACE(fmt::format("PROPERTY_SEED={}", seed));
    std::mt19937 random(seed);
    const auto bit = [&random] { return static_cast<uint8_t>(random() & 1); };
    Rebuild();
    SetSetup({bit(), bit(), bit(), bit()});
    ASSERT_EQ(Boot(), EFI_SUCCESS);

    sim::ConfigSpace& port = board().lan_root_port->Config();
    const uint32_t secondary = 1 + random() % 254;
    const uint32_t subordinate = secondary + random() % (256 - secondary);
    port.Set(sim::PciHeader::kBusNumbers, 4, (subordinate << 16) | (secondary << 8));
    port.Set(sim::PciHeader::kCommand, 2, random() & 0x0007);
    port.Set(sim::PciHeader::kIoBaseLimit, 2, random() & 0xF0F0);
    port.Set(sim::PchRootPort::kPmcsr, 2,
             (port.Get(sim::PchRootPort::kPmcsr, 2) & ~3u) | (bit() != 0 ? 3u : 0u));
    sim::ConfigSpace& lan = board().lan->Config();
    lan.Set(sim::PciHeader::kCommand, 2, random() & 0x0007);
    lan.Set(sim::LanController::kIoBar, 4, (random() & 0xFFE0) | 1);
    lan.Set(sim::LanController::kPmcsr, 2,
            (lan.Get(sim::LanController::kPmcsr, 2) & ~3u) | (bit() != 0 ? 3u : 0u));
    SetLanPmeEnable(bit() != 0);

    const RootPortRegisters port_before = RootPort();
    const uint32_t lan_command = lan.Get(sim::PciHeader::kCommand, 2);
    const uint32_t lan_bar = lan.Get(sim::LanController::kIoBar, 4);
    const uint32_t handler = random() % 5;
    SCOPED_TRACE(fmt::format("handler {}", handler));
    if (handler < 4) {
      Sleep(std::array<uint32_t, 4>{1, 3, 4, 5}[handler]);
    } else {
      Policy();
    }
    EXPECT_EQ(RootPort(), port_before);
    EXPECT_EQ(lan.Get(sim::PciHeader::kCommand, 2), lan_command);
    EXPECT_EQ(lan.Get(sim::LanController::kIoBar, 4), lan_bar);
    if (HasFailure()) {
      return;
    }
  }
}

// ---- Faults the handlers must survive.

TEST_F(LanSleepSmmTest, ThePhySettleWaitEndsOnA32BitPmTimerPastTwoTo24) {
  // The chipset runs the PM timer as a 32-bit counter and it has passed 2^24 (4.69 s after
  // power-on). Each read takes 100 ms here, so that a wait counting whole 32-bit laps would end
  // in seconds of real time yet show as minutes of virtual time.
  board().hw.pm_timer.SetExtended(true);
  board().hw.pm_timer.SetStartCount(0x12345678);
  board().hw.port_access_ns = 100'000'000;
  SetSetup({1, 0, 0, 0}); // the LAN disabled: the entry powers the PHY down and waits 1 ms
  uint64_t start = board().clock.Now();
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(board().lan->PhyPoweredDown());
  // Well under a second of the wait's own reads beyond the entry's other accesses.
  const uint64_t bound_ns = 10'000'000'000;
  EXPECT_LT(board().clock.Now() - start, bound_ns);

  start = board().clock.Now();
  Policy();
  EXPECT_EQ(board().lan->PowerState(), 3u);
  EXPECT_LT(board().clock.Now() - start, bound_ns);
}

TEST_F(LanSleepSmmTest, ReassertingWakeSourcesCannotHoldTheHandler) {
  SetSetup({0, 1, 0, 0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  SetLanPmeEnable(true);
  board().lan->Pm().pme_reasserts = -1;
  board().lan->AssertPme();
  board().lan_root_port->root_pme_reasserts = -1;
  board().acpi->SetGpe0Reasserts(1u << 9, -1);

  const size_t first = Sleep(3);
  // It returned. Every poll is bounded: count the clears of each status.
  size_t lan_clears = 0;
  size_t root_port_clears = 0;
  size_t gpe_clears = 0;
  for (size_t i = first; i < board().trace.Size(); ++i) {
    const sim::TraceEvent& e = board().trace.Events()[i];
    lan_clears += e.kind == sim::TraceKind::kConfigWrite && e.address == 0x80020044 &&
                  (e.value & 0x8000) != 0;
    root_port_clears += e.kind == sim::TraceKind::kConfigWrite && e.address == 0x8000E360;
    gpe_clears += e.kind == sim::TraceKind::kPortWrite && e.address == 0x1820;
  }
  // Each status is cleared 16 times per round, in each of the drain's 8 rounds.
  EXPECT_EQ(lan_clears, 16u * 8u);
  EXPECT_EQ(root_port_clears, 16u * 8u);
  EXPECT_EQ(gpe_clears, 8u);
  EXPECT_TRUE(State().board_wake_armed) << "the sleep entry went on after the bound";
}

// A controller with no I/O block to reach: its I/O BAR never assigned (bit 0 only), or no
// controller answering on the bus the root port forwards (its BAR reads all ones, which is no
// block at 0xFF00). The handlers send nothing to the block's ports, nor to anything else nobody
// decodes.
TEST_F(LanSleepSmmTest, ControllerWithoutAnIoBlockGetsNoIoBlockAccess) {
  const struct {
    const char* what;
    std::function<void(sim::Board&)> arrange;
  } cases[] = {
      {"I/O BAR never assigned",
       [](sim::Board& b) { b.lan->Config().Set(sim::LanController::kIoBar, 4, 0x00000001); }},
      {"no controller answers behind the root port", [](sim::Board& b) { b.lan->present = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    SetSetup({0, 1, 0, 0});
    c.arrange(board());
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    board().lan->Pm().SetPmeEnable(true);
    Sleep(3);
    Sleep(5);
    Policy();
    for (const auto& e : board().trace.Events()) {
      if (e.kind == sim::TraceKind::kPortRead || e.kind == sim::TraceKind::kPortWrite) {
        EXPECT_FALSE(e.address >= 0x50 && e.address <= 0x63) << sim::Trace::Format(e);
        EXPECT_FALSE(e.address >= 0xFF00) << sim::Trace::Format(e);
        EXPECT_NE(e.access, sim::AccessDetail::kUnclaimed) << sim::Trace::Format(e);
        EXPECT_NE(e.name, "PCI I/O, no claimant") << sim::Trace::Format(e);
      }
    }
  }
}

TEST_F(LanSleepSmmTest, MissingBoardSignalSkipsOnlyTheSignalCall) {
  SetSetup({0, 0, 0, 0});
  board().core.Uninstall(BOARD_SIGNAL_PROTOCOL_GUID);
  EXPECT_EQ(Boot(), EFI_NOT_FOUND);
  ASSERT_NE(Protocol(), nullptr);
  SetLanPmeEnable(true);
  Sleep(3);
  EXPECT_NE(board().lpc->PmConfigA4() & 1, 0u);
  EXPECT_NE(board().window->Get(sim::IndexDataWindow::kLanWake) & kWindowLanWake, 0);
  EXPECT_TRUE(board().board_signal->Calls().empty());
}

} // namespace
