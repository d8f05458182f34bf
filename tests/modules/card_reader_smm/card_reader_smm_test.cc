// CardReaderSmm on the simulated board, through its real entry point and Restore: the two runs,
// the entry's failures, no card reader, the card reader kept on and switched off (with its S3
// resume-script entries), and Restore after both paths, across an S3 power loss.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "board/board_settings.h"
#include "protocols/card_reader.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "sim/hw/memory_region.h"
#include "support/module_fixture.h"
#include "support/trace_view.h"

namespace {

constexpr uint32_t kRootPort = 0x8000E600; // 0:28.6
constexpr uint32_t kFn0 = 0x80030000;      // 3:0.0
constexpr uint32_t kFn1 = 0x80030100;      // 3:0.1
constexpr uint32_t kLpcRcba = 0x8000F8F0;  // 0:31.0 0xF0
constexpr uint64_t kFunctionDisable = 0xFED1C000 + 0x3418;
constexpr uint32_t kPort7Off = 1u << 22;
// The default board's power-on function-disable value: ports 2, 3, 5, 6 and 8 off.
constexpr uint32_t kFunctionDisableReset = 0x00B60000;
constexpr uint32_t kBootBusNumbers = 0x00030300; // primary 0, secondary and subordinate 3

// Card-reader power-on values (sim/hw/card_reader.h).
constexpr uint32_t kLockReset = 0x80000005;
constexpr uint32_t kDCReset = 0x0000A041;

// One write the board saw: a configuration cycle (CfgAddress) or a memory write.
struct Write {
  bool memory;
  uint64_t address;
  unsigned bits;
  uint64_t value;
  const char* note;
};

std::string Text(bool memory, uint64_t address, unsigned bits, uint64_t value) {
  return fmt::format("{} {:08X}/{} {:08X}", memory ? "mem" : "cfg", address, bits, value);
}

std::vector<std::string> Texts(const std::vector<Write>& writes) {
  std::vector<std::string> out;
  for (const Write& w : writes) {
    out.push_back(Text(w.memory, w.address, w.bits, w.value));
  }
  return out;
}

class CardReaderSmmTest : public sim::testing::SmmDriverTest {
protected:
  CardReaderSmmTest() : SmmDriverTest("CardReaderSmm") {}
  sim::CardReaderFunction& fn0() { return *board().card_reader_fn0; }
  sim::CardReaderFunction& fn1() { return *board().card_reader_fn1; }
  sim::PchRootPort& port() { return *board().root_ports[6]; }

  void SetCardReaderEnable(uint8_t value) {
    board().BoardDataArea(0)[offsetof(BOARD_DATA_AREA0, CardReaderEnable)] = value;
  }

  // CardReaderDxe programs the controller first, so that what the SMRAM entry captures differs
  // from the power-on values.
  void ProgramCardReader() {
    ASSERT_EQ(board().core.DispatchDriver("CardReaderDxe", sim::ImageKind::kDxeDriver).entry_status,
              EFI_SUCCESS);
  }

  CARD_READER_RESTORE_PROTOCOL* Protocol() {
    return static_cast<CARD_READER_RESTORE_PROTOCOL*>(
        board().core.Find(CARD_READER_RESTORE_PROTOCOL_GUID));
  }

  // Restore called from SMM code outside the module; the trace from `first` on is its own.
  EFI_STATUS CallRestore() {
    first_ = board().trace.Size();
    EFI_STATUS status = EFI_SUCCESS;
    board().core.Smi("Restore", [&] {
      status = sim::testing::Returned(board().core.Call(Protocol()->Restore)).value;
    });
    return status;
  }

  // An S3 power loss: the card reader and the chipset configuration registers come back at
  // their power-on values and the firmware replays the resume script. The root port, never
  // re-enumerated while it was hidden, has lost its bus numbers.
  void ResumeFromS3() {
    board().LoseS3Power();
    port().Config().Set(sim::PciHeader::kBusNumbers, 4, 0);
    board().ReplayS3BootScript();
  }

  // Configuration and memory writes from `first` on, in order.
  std::vector<std::string> Writes(size_t first) {
    std::vector<std::string> out;
    for (size_t i = first; i < board().trace.Size(); ++i) {
      const sim::TraceEvent& e = board().trace.Events()[i];
      if (e.kind == sim::TraceKind::kConfigWrite || e.kind == sim::TraceKind::kMmioWrite) {
        out.push_back(Text(e.kind == sim::TraceKind::kMmioWrite, e.address, e.width * 8, e.value));
      }
    }
    return out;
  }

  // Every dword of both functions and of the root port, as the models hold them.
  std::array<uint32_t, 3 * 64> Snapshot() {
    std::array<uint32_t, 3 * 64> s{};
    for (unsigned i = 0; i < 64; ++i) {
      s[i] = fn0().Get(i * 4);
      s[64 + i] = fn1().Get(i * 4);
      s[128 + i] = port().Config().Get(i * 4, 4);
    }
    return s;
  }

  size_t first_ = 0;
};

// ---- The two runs and the entry's failures.

TEST_F(CardReaderSmmTest, BootTimeCopyEndsAbortedWithoutTouchingAnyDevice) {
  SetCardReaderEnable(0); // the SMRAM copy switches the card reader off; the boot-time copy not
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(boot_status_, EFI_ABORTED);
  EXPECT_EQ(HardwareEvents(boot_first_, "CardReaderSmm"), 0u);
  EXPECT_GT(HardwareEvents(boot_first_, "CardReaderSmm (SMRAM)"), 0u);
  for (const auto& p : board().core.Protocols()) {
    EXPECT_NE(p.installer, "CardReaderSmm") << sim::GuidName(p.guid);
  }
}

using sim::testing::EntryFault;
namespace faults = sim::testing::entry_faults;

class CardReaderEntryFaultTest : public CardReaderSmmTest,
                                 public ::testing::WithParamInterface<EntryFault> {};

TEST_P(CardReaderEntryFaultTest, EndsAtTheFirstFailureWithoutSwitchingAnythingOff) {
  const EntryFault& c = GetParam();
  SetCardReaderEnable(0);
  c.arrange(board());
  const EFI_STATUS smram = Boot();
  EXPECT_EQ(boot_status_, c.boot_status) << sim::StatusName(boot_status_);
  if (board().core.FindImage("CardReaderSmm", true) != nullptr) {
    EXPECT_EQ(smram, c.smram_status) << sim::StatusName(smram);
  }
  EXPECT_EQ(Protocol() != nullptr, c.installed);
  EXPECT_EQ(HardwareEvents(boot_first_, "CardReaderSmm (SMRAM)") != 0, c.hardware_touched);
  EXPECT_EQ(board().rcba->FunctionDisable(), kFunctionDisableReset);
  EXPECT_TRUE(board().core.BootScript().empty());
  EXPECT_EQ(fn0().PowerState(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CardReaderEntryFaultTest,
    ::testing::Values(EntryFault{"SmmBaseMissing", faults::SmmBaseMissing, EFI_UNSUPPORTED,
                                 EFI_UNSUPPORTED, false, false},
                      EntryFault{"RegisterFails", faults::RegisterFails, EFI_UNSUPPORTED,
                                 EFI_UNSUPPORTED, false, false},
                      EntryFault{"NoSmst", faults::NoSmst, EFI_ABORTED, EFI_UNSUPPORTED, false,
                                 false},
                      EntryFault{"InstallFails", faults::InstallFails, EFI_ABORTED,
                                 EFI_OUT_OF_RESOURCES, false, false},
                      // Captured and bit 6 of 0xDC cleared before the board data is looked up.
                      EntryFault{"BoardDataMissing",
                                 [](sim::Board& b) { b.core.Uninstall(BOARD_DATA_PROTOCOL_GUID); },
                                 EFI_ABORTED, EFI_UNSUPPORTED, true, true}),
    [](const auto& info) { return info.param.what; });

TEST_F(CardReaderSmmTest, FailedSecondSmmBaseLookupKeepsTheBootstrapsSmst) {
  // Find which LocateProtocol call is the entry's own look-up of the SMM base in the SMRAM
  // copy, on a board of its own, then fail exactly that call here.
  unsigned skip = 0;
  {
    Rebuild();
    Boot();
    unsigned calls = 0;
    for (const auto& e : board().trace.Events()) {
      if (e.kind == sim::TraceKind::kService && e.name == "LocateProtocol") {
        if (e.image == "CardReaderSmm (SMRAM)" &&
            e.Detail().starts_with("(EFI_SMM_BASE_PROTOCOL)")) {
          skip = calls;
        }
        ++calls;
      }
    }
    Rebuild();
  }
  board().core.FailService("LocateProtocol", EFI_NOT_FOUND, skip, 1);
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(Protocol(), nullptr);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kConfigDC), kDCReset & ~0x40u);
}

// ---- No card reader.

struct NoCardReaderCase {
  const char* what;
  std::function<void(sim::Board&)> arrange;
  friend void PrintTo(const NoCardReaderCase& c, std::ostream* os) { *os << c.what; }
};

class CardReaderAbsentTest : public CardReaderSmmTest,
                             public ::testing::WithParamInterface<NoCardReaderCase> {};

TEST_P(CardReaderAbsentTest, InstallsTheProtocolWritesNothingAndRestoreRefuses) {
  SetCardReaderEnable(0); // nothing to switch off either
  GetParam().arrange(board());
  const auto before = Snapshot();
  EXPECT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(Protocol(), nullptr);
  EXPECT_EQ(Writes(boot_first_), std::vector<std::string>{});
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(board().core.BootScript().empty());

  EXPECT_EQ(CallRestore(), EFI_UNSUPPORTED);
  EXPECT_EQ(HardwareEvents(first_), 0u) << "no access at all";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, CardReaderAbsentTest,
    ::testing::Values(
        NoCardReaderCase{"RootPortAbsent", [](sim::Board& b) { b.root_ports[6]->present = false; }},
        NoCardReaderCase{
            "RootPortFunctionDisabled",
            [](sim::Board& b) { b.rcba->Write32(0x3418, b.rcba->FunctionDisable() | kPort7Off); }},
        NoCardReaderCase{"NoSecondaryBus",
                         [](sim::Board& b) {
                           b.root_ports[6]->Config().Set(sim::PciHeader::kBusNumbers, 4, 0);
                         }},
        NoCardReaderCase{"OtherDevice",
                         [](sim::Board& b) {
                           b.card_reader_fn0->Config().Set(sim::PciHeader::kVendorDevice, 4,
                                                           0x522A10EC);
                         }}),
    [](const auto& info) { return info.param.what; });

// ---- The card reader kept on.

class CardReaderKeptOnTest : public CardReaderSmmTest,
                             public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CardReaderKeptOnTest, OnlyBit6OfDCChangesInsideOneUnlockedUpdate) {
  const uint32_t lock = GetParam();
  fn0().Config().Set(sim::CardReaderFunction::kLock, 4, lock);
  auto expected = Snapshot();
  expected[sim::CardReaderFunction::kConfigDC / 4] &= ~0x40u;

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Writes(boot_first_), Texts({
                                     {false, kFn0 | 0xD0, 32, lock & 0x7FFFFFFF, "unlock"},
                                     {false, kFn0 | 0xDC, 32, kDCReset & ~0x40u, "bit 6 clear"},
                                     {false, kFn0 | 0xD0, 32, lock, "0xD0 as it was"},
                                 }));
  EXPECT_EQ(Snapshot(), expected);
  EXPECT_EQ(fn0().DroppedWrites(), 0u);
  EXPECT_EQ(board().rcba->FunctionDisable(), kFunctionDisableReset);
  EXPECT_TRUE(board().core.BootScript().empty());
}

INSTANTIATE_TEST_SUITE_P(Lock, CardReaderKeptOnTest, ::testing::Values(kLockReset, 0x0000000Au),
                         [](const auto& info) {
                           return info.param == kLockReset ? std::string("Locked")
                                                           : std::string("Unlocked");
                         });

// ---- The card reader switched off.

class CardReaderSwitchOffTest : public CardReaderSmmTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(CardReaderSwitchOffTest, SwitchesOffAndKeepsThePortOffAcrossS3) {
  const bool boot_script = GetParam();
  if (!boot_script) {
    board().core.Uninstall(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID);
  }
  SetCardReaderEnable(0);

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Writes(boot_first_),
            Texts({
                {false, kFn0 | 0xD0, 32, 0x00000005, "unlock"},
                {false, kFn0 | 0xDC, 32, 0x0000A001, "bit 6 clear"},
                {false, kFn0 | 0xD0, 32, kLockReset, "lock as it was"},
                {false, kFn0 | 0xD0, 32, 0x00000005, "unlock"},
                {false, kFn0 | 0xDC, 32, 0x0000A000, "bit 0 clear"},
                {false, kFn0 | 0xD0, 32, kLockReset, "lock as it was"},
                {false, kFn0 | 0xA4, 8, 0x0B, "function 0 to D3hot"},
                {false, kFn1 | 0xA4, 8, 0x0B, "function 1 to D3hot"},
                {true, kFunctionDisable, 32, kFunctionDisableReset | kPort7Off, "port 7 off"},
            }));
  EXPECT_EQ(fn0().PowerState(), 3u);
  EXPECT_EQ(fn1().PowerState(), 3u);
  EXPECT_EQ(board().hw.pci.ConfigRead(0, 28, 6, 0x00, 4), 0xFFFFFFFFu);
  EXPECT_EQ(board().hw.pci.ConfigRead(3, 0, 0, 0x00, 4), 0xFFFFFFFFu);

  std::vector<sim::BootScriptEntry> expected;
  if (boot_script) {
    const sim::BootScriptEntry entry{.table = 0,
                                     .opcode = 3,
                                     .width = 2,
                                     .address = kFunctionDisable,
                                     .data = kPort7Off,
                                     .mask = 0xFFFFFFFF,
                                     .recorder = "CardReaderSmm (SMRAM)"};
    expected = {entry, entry};
  }
  const auto& script = board().core.BootScript();
  ASSERT_EQ(script.size(), expected.size());
  for (size_t i = 0; i < script.size(); ++i) {
    EXPECT_EQ(script[i].table, expected[i].table);
    EXPECT_EQ(script[i].opcode, expected[i].opcode);
    EXPECT_EQ(script[i].width, expected[i].width);
    EXPECT_EQ(script[i].address, expected[i].address);
    EXPECT_EQ(script[i].data, expected[i].data);
    EXPECT_EQ(script[i].mask, expected[i].mask);
    EXPECT_EQ(script[i].recorder, expected[i].recorder);
  }

  // The power loss brings the port back; only the resume script switches it off again.
  ResumeFromS3();
  EXPECT_EQ(board().rcba->RootPortDisabled(6), boot_script);
  EXPECT_EQ(board().rcba->FunctionDisable() & ~kPort7Off, kFunctionDisableReset);
}

INSTANTIATE_TEST_SUITE_P(BootScript, CardReaderSwitchOffTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? std::string("WithBootScript")
                                             : std::string("WithoutBootScript");
                         });

TEST_F(CardReaderSmmTest, ResumeScriptUsesTheBaseWithOnlyTheEnableBitCleared) {
  // The low bits of the RCBA dword other than its enable are not an address mask's business.
  board().lpc->Config().Set(sim::PchLpcBridge::kRcba, 4, 0xFED1C003);
  SetCardReaderEnable(0);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(board().core.BootScript().size(), 2u);
  EXPECT_EQ(board().core.BootScript()[0].address, 0xFED1C002u + 0x3418);
}

TEST_F(CardReaderSmmTest, WithoutAChipsetConfigBaseNoMemoryIsTouchedAndNoResumeEntryRecorded) {
  // No function-disable register to reach: the LPC bridge does not answer (its base reads all
  // ones, which would address 0x1_0000_3416), or the base was never programmed (0: ordinary
  // memory at 0x3418). The card reader is still powered down; Restore still programs it.
  const struct {
    const char* what;
    std::function<void(sim::Board&)> arrange;
  } cases[] = {
      {"LPC bridge absent", [](sim::Board& b) { b.lpc->present = false; }},
      {"base not programmed",
       [](sim::Board& b) { b.lpc->Config().Set(sim::PchLpcBridge::kRcba, 4, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    SetCardReaderEnable(0);
    c.arrange(board());
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_TRUE(board().core.BootScript().empty());
    EXPECT_EQ(fn0().PowerState(), 3u);
    ASSERT_EQ(CallRestore(), EFI_SUCCESS);
    for (const sim::TraceEvent& e : board().trace.Events()) {
      EXPECT_FALSE(e.kind == sim::TraceKind::kMmioRead || e.kind == sim::TraceKind::kMmioWrite)
          << sim::Trace::Format(e);
    }
  }
}

// ---- Restore.

TEST_F(CardReaderSmmTest, RestoreAfterKeptOnWritesTheCapturedConfigurationBack) {
  ProgramCardReader();
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const auto captured = Snapshot();

  // Resume from S3: the controller is back at its power-on values, and the operating system
  // has the root port as it likes it (a latched error in the status half).
  board().LoseS3Power();
  port().Config().Set(sim::PciHeader::kCommand, 4, 0x20100006);
  port().Config().Set(sim::PciHeader::kBusNumbers, 4, 0x40030300);
  port().Config().Set(sim::PciHeader::kMemoryBaseLimit, 4, 0xF8F0F8E0);

  ASSERT_EQ(CallRestore(), EFI_SUCCESS);
  EXPECT_EQ(Writes(first_),
            Texts({
                {false, kRootPort | 0x18, 32, kBootBusNumbers, "boot-time buses"},
                {false, kRootPort | 0x20, 32, 0xFEF0FEF0, "temporary memory window"},
                {false, kFn0 | 0xD0, 32, 0x00000005, "unlock"},
                {false, kFn0 | 0x40, 32, CardReaderSubsystemIdFn0, ""},
                {false, kFn1 | 0x2C, 32, CardReaderSubsystemIdFn1, ""},
                {false, kFn0 | 0x90, 32, 0x00000113, "as CardReaderDxe left them"},
                {false, kFn1 | 0x90, 32, 0x00000013, ""},
                {false, kFn0 | 0xD8, 32, 0x40000C01, ""},
                {false, kFn0 | 0xDC, 32, 0x0000A001, "bit 6 cleared by the entry"},
                {false, kFn0 | 0xE8, 32, 0x00000101, ""},
                {false, kFn0 | 0xF4, 32, 0x00083403, ""},
                {false, kFn0 | 0xF0, 32, 0x00007101, ""},
                {false, kFn0 | 0xD0, 32, kLockReset, "0xD0 as at the call"},
                {false, kRootPort | 0x04, 32, 0x20100006, "whole dword, status included"},
                {false, kRootPort | 0x20, 32, 0xF8F0F8E0, ""},
                {false, kRootPort | 0x18, 32, 0x40030300, ""},
            }));

  // Really programmed: the model drops writes while the lock is set.
  EXPECT_EQ(fn0().DroppedWrites(), 0u);
  EXPECT_EQ(fn1().DroppedWrites(), 0u);
  for (const unsigned reg : {0x90u, 0xD8u, 0xDCu, 0xE8u, 0xF0u, 0xF4u}) {
    EXPECT_EQ(fn0().Get(reg), captured[reg / 4]) << fmt::format("fn0 0x{:02X}", reg);
  }
  EXPECT_EQ(fn1().Get(sim::CardReaderFunction::kConfig90),
            captured[64 + sim::CardReaderFunction::kConfig90 / 4]);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kSubsystemId), CardReaderSubsystemIdFn0);
  EXPECT_EQ(fn1().Get(sim::CardReaderFunction::kSubsystemId), CardReaderSubsystemIdFn1);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kLock), kLockReset);
  EXPECT_EQ(port().Config().Get(sim::PciHeader::kCommand, 2), 0x0006u);
  EXPECT_EQ(port().Config().Get(sim::PciHeader::kBusNumbers, 4), 0x40030300u);
  EXPECT_EQ(port().Config().Get(sim::PciHeader::kMemoryBaseLimit, 4), 0xF8F0F8E0u);
  EXPECT_EQ(fn0().PowerState(), 0u);
  EXPECT_EQ(board().rcba->FunctionDisable(), kFunctionDisableReset) << "never touched";
}

TEST_F(CardReaderSmmTest, RestoreAfterSwitchOffProgramsTheControllerAndSwitchesItOffAgain) {
  ProgramCardReader();
  SetCardReaderEnable(0);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ResumeFromS3();
  ASSERT_TRUE(board().rcba->RootPortDisabled(6));

  ASSERT_EQ(CallRestore(), EFI_SUCCESS);
  EXPECT_EQ(Writes(first_),
            Texts({
                {true, kFunctionDisable, 32, kFunctionDisableReset, "port 7 on"},
                {false, kRootPort | 0x18, 32, kBootBusNumbers, "boot-time buses"},
                {false, kRootPort | 0x18, 32, kBootBusNumbers, "again, after the check"},
                {false, kRootPort | 0x20, 32, 0xFEF0FEF0, "temporary memory window"},
                {false, kFn0 | 0xD0, 32, 0x00000005, "unlock"},
                {false, kFn0 | 0x40, 32, CardReaderSubsystemIdFn0, ""},
                {false, kFn1 | 0x2C, 32, CardReaderSubsystemIdFn1, ""},
                {false, kFn0 | 0x90, 32, 0x00000113, ""},
                {false, kFn1 | 0x90, 32, 0x00000013, ""},
                {false, kFn0 | 0xD8, 32, 0x40000C01, ""},
                {false, kFn0 | 0xDC, 32, 0x0000A000, "as written before the switch-off"},
                {false, kFn0 | 0xE8, 32, 0x00000101, ""},
                {false, kFn0 | 0xF4, 32, 0x00083403, ""},
                {false, kFn0 | 0xF0, 32, 0x00007101, ""},
                {false, kFn0 | 0xD0, 32, kLockReset, "0xD0 as at the call"},
                {false, kRootPort | 0x04, 32, 0x00100006, ""},
                {false, kRootPort | 0x20, 32, 0xF7F0F7E0, ""},
                {false, kRootPort | 0x18, 32, kBootBusNumbers, "as read after the port was on"},
                {false, kFn0 | 0xA4, 8, 0x0B, "function 0 to D3hot"},
                {false, kFn1 | 0xA4, 8, 0x0B, "function 1 to D3hot"},
                {true, kFunctionDisable, 32, kFunctionDisableReset | kPort7Off, "port 7 off"},
            }));

  // The port is on for exactly the span of the configuration cycles that reach it.
  const auto& events = board().trace.Events();
  size_t port_on = 0;
  size_t port_off = 0;
  size_t first_cycle = 0;
  size_t last_cycle = 0;
  for (size_t i = first_; i < events.size(); ++i) {
    const sim::TraceEvent& e = events[i];
    if (e.kind == sim::TraceKind::kMmioWrite) {
      ((e.value & kPort7Off) != 0 ? port_off : port_on) = i;
    }
    const bool cycle =
        e.kind == sim::TraceKind::kConfigRead || e.kind == sim::TraceKind::kConfigWrite;
    if (cycle && (e.address & 0xFFFFFF00u) != 0x8000F800u) {
      first_cycle = first_cycle == 0 ? i : first_cycle;
      last_cycle = i;
    }
    EXPECT_FALSE(cycle && e.Detail() == "absent") << sim::Trace::Format(e);
  }
  EXPECT_LT(port_on, first_cycle);
  EXPECT_GT(port_off, last_cycle);

  // The controller holds its configuration behind the switched-off port, in D3hot.
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kConfigDC), 0x0000A000u)
      << "never the all-ones of a switched-off port";
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kConfigF4), 0x00083403u);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kSubsystemId), CardReaderSubsystemIdFn0);
  EXPECT_EQ(fn1().Get(sim::CardReaderFunction::kSubsystemId), CardReaderSubsystemIdFn1);
  EXPECT_EQ(fn0().Get(sim::CardReaderFunction::kLock), kLockReset);
  EXPECT_EQ(fn0().DroppedWrites(), 0u);
  EXPECT_EQ(fn0().PowerState(), 3u);
  EXPECT_EQ(fn1().PowerState(), 3u);
  EXPECT_EQ(board().rcba->FunctionDisable(), kFunctionDisableReset | kPort7Off);
}

TEST_F(CardReaderSmmTest, RestoreUsesTheChipsetBaseReadAtBootNeverTheOneAtTheCall) {
  SetCardReaderEnable(0);
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  // The operating system points RCBA at SMRAM: a fresh read would have SMM code set and clear
  // a bit of SMRAM.
  constexpr uint64_t kSmram = 0x7F000000;
  sim::MemoryRegion smram(0x8000, 0xA5, "SMRAM");
  board().hw.mmio.Map(kSmram, smram.Size(), &smram);
  board().lpc->Config().Set(sim::PchLpcBridge::kRcba, 4, kSmram | 1);

  ASSERT_EQ(CallRestore(), EFI_SUCCESS);
  for (size_t i = first_; i < board().trace.Size(); ++i) {
    const sim::TraceEvent& e = board().trace.Events()[i];
    if (e.kind == sim::TraceKind::kMmioRead || e.kind == sim::TraceKind::kMmioWrite) {
      EXPECT_EQ(e.address, kFunctionDisable) << sim::Trace::Format(e);
    }
    EXPECT_FALSE(e.kind == sim::TraceKind::kConfigRead && e.address == kLpcRcba)
        << "RCBA read at SMI time";
  }
  for (const uint8_t byte : smram.Bytes()) {
    ASSERT_EQ(byte, 0xA5);
  }
  EXPECT_TRUE(board().rcba->RootPortDisabled(6));
  board().hw.mmio.Unmap(&smram);
}

// ---- Invariants from random starting states.

// Whatever the board data, the boot-time programming and the state the operating system left the
// root port and the write lock in: CardReaderDxe's entry ends with the lock set, CardReaderSmm's
// entry and Restore leave it as they found it; Restore leaves the root port 0:28.6 with the
// command, memory window and bus numbers it had when it read them and the port switched off
// exactly when the entry switched it off.
TEST_F(CardReaderSmmTest, EveryPathKeepsTheWriteLockAndRestoreKeepsTheRootPort) {
  std::mt19937 rounds(20261217);
  for (int round = 0; round < 30; ++round) {
    const uint32_t seed = sim::testing::RoundSeed(rounds);
    SCOPED_TRACE(fmt::format("PROPERTY_SEED={}", seed));
    std::mt19937 random(seed);
    const auto bit = [&random] { return (random() & 1) != 0; };
    const auto set_lock = [&](bool locked) {
      const uint32_t lock = fn0().Get(sim::CardReaderFunction::kLock);
      fn0().Config().Set(sim::CardReaderFunction::kLock, 4,
                         locked ? lock | sim::CardReaderFunction::kLockBit
                                : lock & ~sim::CardReaderFunction::kLockBit);
    };
    const auto lock_word = [&] { return fn0().Get(sim::CardReaderFunction::kLock); };
    Rebuild();
    const bool switch_off = bit();
    SetCardReaderEnable(switch_off ? 0 : 1);
    if (bit()) {
      set_lock(bit());
      uint32_t lock = lock_word();
      ProgramCardReader();
      // The boot configuration always ends locked, the rest of 0xD0 as it was.
      EXPECT_EQ(lock_word(), lock | sim::CardReaderFunction::kLockBit) << "CardReaderDxe's entry";
    }
    set_lock(bit());
    uint32_t lock = lock_word();
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    if (!switch_off) {
      EXPECT_EQ(lock_word(), lock) << "CardReaderSmm's entry";
    }

    sim::ConfigSpace& root = port().Config();
    // A port kept on must still lead to the card reader where the entry found it (Restore checks
    // its identity there); a switched-off one is given its boot-time buses back by Restore.
    const uint32_t secondary = switch_off ? 1 + random() % 254 : (kBootBusNumbers >> 8) & 0xFF;
    const uint32_t subordinate = secondary + random() % (256 - secondary);
    root.Set(sim::PciHeader::kBusNumbers, 4, (subordinate << 16) | (secondary << 8));
    root.Set(sim::PciHeader::kCommand, 2, random() & 0x0007);
    root.Set(0x20, 4, random() & 0xFFF0FFF0);
    set_lock(bit());
    lock = lock_word();
    const uint32_t command = root.Get(sim::PciHeader::kCommand, 4);
    const uint32_t window = root.Get(0x20, 4);
    const uint32_t buses = root.Get(sim::PciHeader::kBusNumbers, 4);

    ASSERT_EQ(CallRestore(), EFI_SUCCESS);
    EXPECT_EQ(root.Get(sim::PciHeader::kCommand, 4), command);
    EXPECT_EQ(root.Get(0x20, 4), window);
    // A port switched on for the call was first given its boot-time buses back: those are what
    // it had when the call read them.
    EXPECT_EQ(root.Get(sim::PciHeader::kBusNumbers, 4), switch_off ? kBootBusNumbers : buses);
    EXPECT_EQ(lock_word(), lock) << "Restore";
    EXPECT_EQ(board().rcba->RootPortDisabled(6), switch_off);
    if (HasFailure()) {
      return;
    }
  }
}

struct RefusedCase {
  const char* what;
  uint8_t card_reader_enable;
  std::function<void(sim::Board&)> arrange; // after the entry
  uint32_t buses_after;                     // the root port's 0x18 after the call
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }
};

class CardReaderRestoreRefusedTest : public CardReaderSmmTest,
                                     public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CardReaderRestoreRefusedTest, AForeignDeviceGetsNoWrite) {
  const RefusedCase& c = GetParam();
  SetCardReaderEnable(c.card_reader_enable);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  c.arrange(board());

  EXPECT_EQ(CallRestore(), EFI_UNSUPPORTED);
  for (const std::string& w : Writes(first_)) {
    EXPECT_FALSE(w.starts_with("cfg 8003")) << w;
  }
  // A port switched on for the call goes back off (at the boot-time buses); one kept on stays on.
  EXPECT_EQ(board().rcba->RootPortDisabled(6), c.card_reader_enable == 0);
  EXPECT_EQ(port().Config().Get(sim::PciHeader::kBusNumbers, 4), c.buses_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardReaderRestoreRefusedTest,
    ::testing::Values(
        // The identity is checked where the root port's buses put the controller at the call.
        RefusedCase{"KeptOnBusesMoved", 1,
                    [](sim::Board& b) {
                      b.root_ports[6]->Config().Set(sim::PciHeader::kBusNumbers, 4, 0x00050500);
                    },
                    0x00050500},
        RefusedCase{"SwitchedOffDeviceReplaced", 0,
                    [](sim::Board& b) {
                      b.card_reader_fn0->Config().Set(sim::PciHeader::kVendorDevice, 4, 0x522A10EC);
                      b.root_ports[6]->Config().Set(sim::PciHeader::kBusNumbers, 4, 0);
                    },
                    kBootBusNumbers}),
    [](const auto& info) { return info.param.what; });

} // namespace
