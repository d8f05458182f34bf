// The LAN controller, the PCH root ports and the chipset registers the LAN manager meets, on the
// default board, driven by processor port and configuration cycles: when the controller's I/O
// block answers, power-management control/status with its PME behaviour, a root port in D3hot,
// Root Status, the ACPI PM block, the LPC bridge and GPIO registers, the EC's index/data window
// and the board signal protocol.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/module_fixture.h"
#include "support/trace_view.h"

namespace sim {
namespace {

// Checks the LAN wake hardware from two sides: port and configuration cycles as firmware issues
// them, and the device models' own state. Tests often plant a register raw through Set, which goes
// round the write rules, then act through In, Out, CfgRead or CfgWrite and compare both views. A
// power-management event is followed from the controller to the root port's Root Status and on to
// the chipset's GPE0 status. State carries over between steps of a test, so table loops either
// call Rebuild or plant the register again for each case.
constexpr uint32_t kRootPort3 = 0x8000E300; // 0:28.3
// Bit 31 enables the cycle, bits 23:16 hold the bus, 15:11 the device and 10:8 the function. Bus 2
// gives 0x20000, and for the root port 0xE300 is 28 << 11 plus 3 << 8. Tests OR the register
// offset into the low byte.
constexpr uint32_t kLan = 0x80020000;       // 2:0.0
constexpr uint32_t kLpc = 0x8000F800;       // 0:31.0
constexpr uint16_t kLanIo = 0x2000;         // the default board's LAN I/O block
// These ports are fixed offsets from the default BAR; they do not follow a test that moves the
// BAR.
constexpr uint16_t kUnlockPort = kLanIo + 0x50;
constexpr uint16_t kWakePort = kLanIo + 0x54;
constexpr uint16_t kPhyPort = kLanIo + 0x60;
constexpr uint16_t kGpe0Status = 0x1820;
constexpr uint16_t kGpe0Enable = 0x1828;

class LanHwTest : public testing::BoardTest {
public:
  Board& b() { return board(); }

  uint32_t In(uint16_t port, unsigned width) {
    return b().hw.ports.Read(port, width, AccessPath::kDirect);
  }
  void Out(uint16_t port, unsigned width, uint32_t value) {
    b().hw.ports.Write(port, width, value, AccessPath::kDirect);
  }
  // Configuration cycles the way the firmware's primitives make them: the address unchanged at
  // 0xCF8, the data always at 0xCFC.
  uint32_t CfgRead(uint32_t address, unsigned width) {
    Out(0xCF8, 4, address);
    return In(0xCFC, width);
  }
  void CfgWrite(uint32_t address, unsigned width, uint32_t value) {
    Out(0xCF8, 4, address);
    Out(0xCFC, width, value);
  }
};

// ---------------------------------------------------------------------------------------------
// The controller's I/O block

TEST_F(LanHwTest, IoBlockAnswersOnlyWhileTheControllerAndItsRootPortBothDecodeIt) {
  // Command value 0x0006 clears bit 0, I/O space, and leaves memory and bus mastering on. In the
  // window cases the low byte is the base and the high byte the limit, each in 4 KiB steps: 0x3010
  // decodes 0x1000-0x3FFF and still covers 0x2000, while 0x3030 starts at 0x3000 and misses it.
  const struct {
    const char* what;
    std::function<void(LanHwTest&)> change;
    bool reaches;
  } cases[] = {
      {"as the board comes up", [](LanHwTest&) {}, true},
      {"controller in D3hot", [](LanHwTest& t) { t.CfgWrite(kLan | 0x44, 2, 0x0003); }, false},
      {"controller in D3hot, then back to D0",
       [](LanHwTest& t) {
         t.CfgWrite(kLan | 0x44, 2, 0x0003);
         t.CfgWrite(kLan | 0x44, 2, 0x0000);
       },
       true},
      {"controller I/O space off", [](LanHwTest& t) { t.CfgWrite(kLan | 0x04, 2, 0x0006); }, false},
      {"controller BAR moved to 0x2100", [](LanHwTest& t) { t.CfgWrite(kLan | 0x10, 4, 0x2100); },
       false},
      {"controller BAR beyond 64 KiB", [](LanHwTest& t) { t.CfgWrite(kLan | 0x10, 4, 0x12000); },
       false},
      {"controller absent", [](LanHwTest& t) { t.b().lan->present = false; }, false},
      {"root port I/O forwarding off",
       [](LanHwTest& t) { t.CfgWrite(kRootPort3 | 0x04, 2, 0x0006); }, false},
      {"root port I/O window at 0x3000",
       [](LanHwTest& t) { t.CfgWrite(kRootPort3 | 0x1C, 2, 0x3030); }, false},
      {"root port I/O window widened to 0x1000-0x3FFF",
       [](LanHwTest& t) { t.CfgWrite(kRootPort3 | 0x1C, 2, 0x3010); }, true},
      {"root port in D3hot", [](LanHwTest& t) { t.CfgWrite(kRootPort3 | 0xA4, 1, 0x03); }, false},
      {"root port absent", [](LanHwTest& t) { t.b().lan_root_port->present = false; }, false},
      {"root port hidden", [](LanHwTest& t) { t.b().hw.pci.SetHidden(28, 3, true); }, false},
      {"root port bus numbers cleared (I/O does not follow bus numbers)",
       [](LanHwTest& t) { t.CfgWrite(kRootPort3 | 0x18, 4, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Changes such as an absent device or a moved BAR would otherwise leak into the next case. The
    // lan reference has to be fetched after this, from the new board.
    Rebuild();
    LanController& lan = *b().lan;
    // Planted before the change, so a read that gets through returns 0x5A and cannot be mistaken
    // for the all ones of an unclaimed port.
    lan.IoRegisters().Set(0x50, 1, 0x5A);
    c.change(*this);

    EXPECT_EQ(In(kUnlockPort, 1), c.reaches ? 0x5Au : 0xFFu);
    EXPECT_EQ(In(kPhyPort, 4), c.reaches ? LanController::kPhyControlReset : 0xFFFFFFFFu);
    Out(kPhyPort, 4, 0x80000800);
    Out(kUnlockPort, 1, 0xC3);
    // Bit 11 of the word just written powers the PHY down. A write that does not get through must
    // leave the PHY up, no recorded word and the planted 0x5A in place.
    EXPECT_EQ(lan.PhyPoweredDown(), c.reaches);
    EXPECT_EQ(lan.LastPhyControlWrite().has_value(), c.reaches);
    EXPECT_EQ(lan.IoRegisters().Get(0x50, 1), c.reaches ? 0xC3u : 0x5Au);
  }
}

TEST_F(LanHwTest, IoBlockAccessesCarryTheControllersRegisterNamesInTheTrace) {
  const size_t first = b().trace.Size();
  In(kPhyPort, 4);
  In(kWakePort, 1);
  // Turns off the controller's I/O space, so the same port finds no claimant on the third read.
  // The configuration write itself adds no port read to the count.
  CfgWrite(kLan | 0x04, 2, 0x0006);
  In(kPhyPort, 4);
  const auto reads = testing::EventsOf(b().trace, TraceKind::kPortRead, first);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].name, "LAN PHYCTL");
  EXPECT_EQ(reads[1].name, "LAN WAKECTL");
  EXPECT_EQ(reads[2].name, "PCI I/O, no claimant");
  EXPECT_EQ(reads[2].value, 0xFFFFFFFFu);
}

TEST_F(LanHwTest, WakeControlTakesWritesOnlyWhileUnlockIsOpen) {
  LanController& lan = *b().lan;
  // Bits 7:6 must both be set: 0x40 and 0x80 alone fail, and the low bits of 0xC5 make no
  // difference.
  const struct {
    uint8_t unlock;
    bool takes;
  } cases[] = {{0x00, false}, {0x40, false}, {0x80, false}, {0xC0, true}, {0xC5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlock);
    // Planted raw, past the lock, so each case starts with wake off. The write of 0x23 differs
    // from it only in bit 5, the bit WakeEnabled follows here.
    lan.IoRegisters().Set(0x54, 1, 0x03);
    Out(kUnlockPort, 1, c.unlock);
    Out(kWakePort, 1, 0x23);
    EXPECT_EQ(In(kWakePort, 1), c.takes ? 0x23u : 0x03u);
    EXPECT_EQ(lan.WakeEnabled(), c.takes);
  }
  // The board is not rebuilt between cases, so the count adds up the three locked ones.
  EXPECT_EQ(lan.DroppedWakeControlWrites(), 3u);
}

TEST_F(LanHwTest, PhyControlWordDrivesThePhyAndItsSelfClearingBits) {
  LanController& lan = *b().lan;
  EXPECT_FALSE(lan.PhyPoweredDown());

  Out(kPhyPort, 4, 0x80000800);
  EXPECT_TRUE(lan.PhyPoweredDown());
  EXPECT_EQ(lan.LastPhyControlWrite(), 0x80000800u);
  EXPECT_EQ(lan.PhyResets(), 0u);

  // 0x9200 is reset (0x8000), auto-negotiation enable (0x1000) and restart (0x0200). Power down
  // (0x0800) is absent, so the PHY comes back up. The last-write record keeps the full word, while
  // the register drops 0x8200 and reads 0x80001000.
  Out(kPhyPort, 4, 0x80009200);
  EXPECT_FALSE(lan.PhyPoweredDown());
  EXPECT_TRUE(lan.PhyAutoNegEnabled());
  EXPECT_EQ(lan.PhyResets(), 1u);
  EXPECT_EQ(lan.PhyAutoNegRestarts(), 1u);
  EXPECT_EQ(lan.LastPhyControlWrite(), 0x80009200u);
  // Reset and restart clear themselves once done.
  EXPECT_EQ(In(kPhyPort, 4), 0x80001000u);
}

// ---------------------------------------------------------------------------------------------
// Power-management control/status

TEST_F(LanHwTest, PmcsrFieldsFollowPciPowerManagement) {
  LanController& lan = *b().lan;
  EXPECT_EQ(CfgRead(kLan | 0x40, 4), 0xC8030001u) << "capability ID 1, last in the list";
  EXPECT_EQ(CfgRead(kLan | 0x44, 2), 0x0008u) << "D0, No_Soft_Reset";

  // Worked example, writing 0x7FFC over 0x810B: power state becomes 0, bit 8 is written as one and
  // stays, bit 15 is written as zero and so keeps PME status, and read-only bit 3 stays, giving
  // 0x8108.
  const struct {
    const char* what;
    uint16_t before; // raw
    unsigned width;
    uint32_t written;
    uint16_t after;
  } cases[] = {
      {"power state and PME enable take the value", 0x0008, 2, 0x0103, 0x010B},
      {"a one clears PME status", 0x810B, 2, 0x8103, 0x010B},
      {"a zero leaves PME status", 0x810B, 2, 0x7FFC, 0x8108},
      {"the 0x7EFF mask disables PME and keeps status", 0x810B, 2, 0x810B & 0x7EFF, 0x800B},
      {"a byte write reaches only power state", 0x810B, 1, 0x00, 0x8108},
      {"a dword write: the top half is read-only", 0x0008, 4, 0xFFFF0003, 0x000B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Planted raw because a configuration write can clear PME status but cannot set it.
    lan.Config().Set(0x44, 2, c.before);
    CfgWrite(kLan | 0x44, c.width, c.written);
    EXPECT_EQ(lan.Config().Get(0x44, 2), c.after);
    EXPECT_EQ(lan.Config().Get(0x46, 2), 0u);
  }

  // In D3hot the controller still answers configuration cycles.
  CfgWrite(kLan | 0x44, 2, 0x0003);
  EXPECT_EQ(lan.PowerState(), 3u);
  EXPECT_EQ(CfgRead(kLan, 4), 0x10D38086u);
}

TEST_F(LanHwTest, PmeStatusComesBackAsOftenAsTheReassertKnobSays) {
  // Each re-assertion costs one more clear, so n re-assertions need n + 1 clears. With -1 the
  // status comes back every time.
  const struct {
    int reasserts;
    unsigned clears_to_quiet; // 0: never within the attempts made
  } cases[] = {{0, 1}, {1, 2}, {5, 6}, {-1, 0}};
  // Ends the loop for the source that never goes quiet; it must stay above the largest finite
  // case, 6.
  constexpr unsigned kAttempts = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reasserts);
    Rebuild();
    LanController& lan = *b().lan;
    lan.Pm().pme_reasserts = c.reasserts;
    lan.AssertPme();
    unsigned clears = 0;
    // Clear the way the firmware does: read and write the value back.
    while (clears < kAttempts && (CfgRead(kLan | 0x44, 2) & 0x8000) != 0) {
      // The value read has bit 15 set, so writing it back unchanged is what clears the status.
      CfgWrite(kLan | 0x44, 2, CfgRead(kLan | 0x44, 2));
      ++clears;
    }
    EXPECT_EQ(clears, c.clears_to_quiet == 0 ? kAttempts : c.clears_to_quiet);
    EXPECT_EQ(lan.Pm().PmeStatus(), c.clears_to_quiet == 0);
  }
}

TEST_F(LanHwTest, EnabledPmeTravelsToTheRootPortAndTheChipsetWakeStatus) {
  LanController& lan = *b().lan;
  PchRootPort& port = *b().lan_root_port;

  // Status without enable: no message.
  lan.AssertPme();
  EXPECT_EQ(CfgRead(kRootPort3 | 0x60, 4), 0u);
  EXPECT_EQ(In(kGpe0Status, 4) & 0x200, 0u);

  // Enabling PME while status is set signals it; a write that also clears status does not.
  CfgWrite(kLan | 0x44, 2, 0x0100);
  // Bit 16 is PME status, and the low half is the requester: bus 2 << 8, device 0, function 0,
  // which is 0x0200.
  EXPECT_EQ(CfgRead(kRootPort3 | 0x60, 4), 0x00010200u) << "PME status, requester 2:0.0";
  EXPECT_EQ(In(kGpe0Status, 4) & 0x200, 0x200u);
  CfgWrite(kLan | 0x44, 2, 0x8100);
  // The last write had ones in both enable and status. Status was cleared, so enabling had nothing
  // left to signal.
  EXPECT_EQ(lan.Pm().pme_signals, 1u);

  // A source that re-asserts once: the second message waits as pending behind the first.
  lan.Pm().pme_reasserts = 1;
  lan.AssertPme();
  CfgWrite(kLan | 0x44, 2, 0x8100);
  EXPECT_TRUE(lan.Pm().PmeStatus());
  // One signal from the enabling write, one from AssertPme with PME already enabled, and one from
  // the re-assertion after the clear.
  EXPECT_EQ(lan.Pm().pme_signals, 3u);
  EXPECT_EQ(CfgRead(kRootPort3 | 0x60, 4), 0x00030200u) << "status and pending";
  // Root Status has not been cleared since the first message, so the later ones add no wake event.
  EXPECT_EQ(port.wake_events, 1u);
}

// ---------------------------------------------------------------------------------------------
// Root ports

TEST_F(LanHwTest, RootPortInD3HotForwardsNothingButAnswersItsOwnConfiguration) {
  PchRootPort& port = *b().lan_root_port;
  EXPECT_EQ(CfgRead(kLan, 4), 0x10D38086u);

  // Only the low byte is written, so PME enable and status in the byte at 0xA5 are left alone.
  CfgWrite(kRootPort3 | 0xA4, 1, CfgRead(kRootPort3 | 0xA4, 1) | 0x03);
  EXPECT_EQ(port.PowerState(), 3u);
  EXPECT_EQ(CfgRead(kRootPort3, 4), 0x1C168086u);
  // Primary bus 0, secondary 2, subordinate 2: the bus numbers survive D3hot, so it is the power
  // state that cuts off bus 2.
  EXPECT_EQ(CfgRead(kRootPort3 | 0x18, 4), 0x00020200u);
  EXPECT_EQ(CfgRead(kLan, 4), 0xFFFFFFFFu);
  CfgWrite(kLan | 0x04, 2, 0x0000);
  // Looks into the controller directly, since configuration cycles cannot reach it now.
  EXPECT_EQ(b().lan->Config().Get(0x04, 2), 0x0007u) << "a write behind the port went through";
  EXPECT_EQ(In(kUnlockPort, 1), 0xFFu);

  CfgWrite(kRootPort3 | 0xA4, 1, CfgRead(kRootPort3 | 0xA4, 1) & 0xFC);
  // Returning to D0 is enough: the bus numbers and I/O window need no new setup.
  EXPECT_EQ(CfgRead(kLan, 4), 0x10D38086u);
  EXPECT_EQ(In(kUnlockPort, 1), 0x00u);
}

TEST_F(LanHwTest, RootPortRegistersTheLanManagerWrites) {
  PchRootPort& port = *b().lan_root_port;

  // 0xA4 written as a dword: power state and PME enable take the value, PME status clears on
  // a one, the top half is read-only.
  port.Pm().AssertPme();
  CfgWrite(kRootPort3 | 0xA4, 4, CfgRead(kRootPort3 | 0xA4, 4) | 0xFFFF8100);
  // PME enable is set and PME status cleared by its one; 0x0008 is the read-only No_Soft_Reset
  // bit.
  EXPECT_EQ(CfgRead(kRootPort3 | 0xA4, 4), 0x00000108u);

  // 0xD8 and 0xDC are plain storage.
  EXPECT_FALSE(port.WakeEnabled());
  CfgWrite(kRootPort3 | 0xD8, 4, CfgRead(kRootPort3 | 0xD8, 4) | 1);
  EXPECT_TRUE(port.WakeEnabled());
  EXPECT_EQ(CfgRead(kRootPort3 | 0xD8, 4), PchRootPort::kWakeConfigReset | 1);
  CfgWrite(kRootPort3 | 0xDC, 4, 0x80000000);
  EXPECT_EQ(CfgRead(kRootPort3 | 0xDC, 4), 0x80000000u);

  // Root Status: bit 16 clears on a one only, and the knob brings it back.
  port.ReceivePme(0, 0);
  // Ones everywhere except bit 16: PME status must stay, and the requester ID must not take the
  // written bits.
  CfgWrite(kRootPort3 | 0x60, 4, 0xFFFEFFFF);
  EXPECT_EQ(CfgRead(kRootPort3 | 0x60, 4), 0x00010200u);
  port.root_pme_reasserts = 1;
  // The first clear uses up the single re-assertion, so status is back at once; only the second
  // clear lasts.
  CfgWrite(kRootPort3 | 0x60, 4, 0x00010000);
  EXPECT_TRUE(port.RootPmeStatus());
  CfgWrite(kRootPort3 | 0x60, 4, 0x00010000);
  EXPECT_EQ(CfgRead(kRootPort3 | 0x60, 4), 0x00000200u) << "requester ID stays, status clear";
}

TEST_F(LanHwTest, DefaultBoardHasRootPortsAtFunctions036Only) {
  for (unsigned fn = 0; fn < 8; ++fn) {
    SCOPED_TRACE(fn);
    const bool there = fn == 0 || fn == 3 || fn == 6;
    EXPECT_EQ(b().root_ports[fn] != nullptr, there);
    // Adding 0x100 steps the function field, so function 3 gives kRootPort3. A function with no
    // port reads as all ones.
    EXPECT_EQ(CfgRead(0x8000E000 + fn * 0x100, 4) != 0xFFFFFFFF, there);
  }
  EXPECT_EQ(b().root_ports[3], b().lan_root_port);
  // Bit 0 marks an I/O BAR, so the base is 0x2000. The port's 0x2020 below has base and limit both
  // 0x20, a window of 0x2000-0x2FFF that holds it.
  EXPECT_EQ(CfgRead(kLan | 0x10, 4), 0x2001u);
  EXPECT_EQ(CfgRead(kRootPort3 | 0x1C, 2), 0x2020u);
}

// ---------------------------------------------------------------------------------------------
// Chipset registers

TEST_F(LanHwTest, AcpiGpe0StatusClearsOnOnesAndCanReassert) {
  AcpiPmBlock& acpi = *b().acpi;
  // Two bits are raised so that clearing bit 9 can be seen to leave bit 1 alone.
  acpi.AssertGpe0(0x00000202);
  Out(kGpe0Status, 2, 0x0000);
  EXPECT_EQ(In(kGpe0Status, 4), 0x202u);
  Out(kGpe0Status, 2, 0x0200);
  EXPECT_EQ(In(kGpe0Status, 4), 0x002u);

  acpi.SetGpe0Reasserts(0x200, 2);
  acpi.AssertGpe0(0x200);
  // Two clears are answered by a re-assertion and the third holds. Bit 1 is still set from the
  // steps above, which is why the last value is 0x002 and not 0.
  for (const uint32_t expected : {0x202u, 0x202u, 0x002u}) {
    Out(kGpe0Status, 4, 0x200);
    EXPECT_EQ(In(kGpe0Status, 4), expected);
  }

  Out(kGpe0Enable, 2, In(kGpe0Enable, 2) | 0x200);
  EXPECT_EQ(acpi.Gpe0Enable(), 0x200u);

  // The PM timer keeps its own ports inside the block.
  b().hw.pm_timer.SetStartCount(0x123456);
  const uint32_t count = b().hw.pm_timer.Count();
  // The start count is nonzero so that a plain register reading 0 at this port could not pass for
  // the timer.
  EXPECT_EQ(In(0x1808, 4), count);
  EXPECT_NE(count, 0u);
}

TEST_F(LanHwTest, LpcAndGpioRegistersAreStorageWithDecodedNames) {
  PchLpcBridge& lpc = *b().lpc;
  const uint32_t a0 = lpc.PmConfigA0();
  // 0xA2 with its low bits reaches dword 0xA0: bit 27 is bit 3 of the byte at 0xA3.
  CfgWrite(kLpc | 0xA2, 4, CfgRead(kLpc | 0xA2, 4) | 0x08000000);
  EXPECT_EQ(lpc.PmConfigA0(), a0 | 0x08000000);
  CfgWrite(kLpc | 0xA4, 4, CfgRead(kLpc | 0xA4, 4) | 1);
  EXPECT_EQ(lpc.PmConfigA4(), PchLpcBridge::kPmConfigA4Reset | 1);
  CfgWrite(kLpc | 0xF0, 4, 0);
  EXPECT_EQ(CfgRead(kLpc | 0xF0, 4), 0xFED1C001u) << "RCBA is not the firmware's to move";

  const size_t first = b().trace.Size();
  // Clears bit 13 by read and write back; the other bits must survive, leaving 0x00010000.
  Out(0x834, 4, In(0x834, 4) & ~0x2000u);
  EXPECT_EQ(b().gpio->Get(0x34), 0x00010000u);
  CfgRead(kLpc | 0xA0, 4);
  const auto port_events = testing::EventsOf(b().trace, TraceKind::kPortWrite, first);
  ASSERT_FALSE(port_events.empty());
  EXPECT_EQ(port_events[0].name, "GPIO 0x34");
  const auto cfg_events = testing::EventsOf(b().trace, TraceKind::kConfigRead, first);
  ASSERT_EQ(cfg_events.size(), 1u);
  EXPECT_EQ(cfg_events[0].name, "LPC bridge PMCFG_A0");
}

TEST_F(LanHwTest, WindowIndexSelectsTheRegisterTheDataPortMoves) {
  IndexDataWindow& window = *b().window;
  Out(0xFD70, 1, 0xEE);
  EXPECT_EQ(In(0xFD74, 1), 0x61u);
  // Clears bit 5 only: 0x61 & 0xDF is 0x41.
  Out(0xFD74, 1, In(0xFD74, 1) & 0xDF);
  EXPECT_EQ(window.Get(0xEE), 0x41u);
  // The event name carries the selected index, and the direct Get before it left no event of its
  // own.
  EXPECT_EQ(b().trace.Events().back().name, "WINDOW_DATA[EE] LAN_WAKE");
  EXPECT_EQ(window.Get(0x00), 0u) << "only the selected register moved";

  // Per-index knobs: a write mask, a read handler, a write handler.
  window.SetWritable(0xC1, 0x0F);
  // Set is not held to the write mask, so the upper nibble can be planted here.
  window.Set(0xC1, 0xA0);
  std::vector<uint8_t> written;
  // The handler holds a reference to written, so it must not run after this test's locals are
  // gone.
  window.SetWriteHandler(0xC1, [&](uint8_t v) { written.push_back(v); });
  Out(0xFD70, 1, 0xC1);
  Out(0xFD74, 1, 0x5F);
  // Only the low nibble is taken: 0xA0 | (0x5F & 0x0F) is 0xAF. The write handler receives this
  // merged value, not the 0x5F on the bus.
  EXPECT_EQ(window.Get(0xC1), 0xAFu);
  EXPECT_EQ(written, std::vector<uint8_t>{0xAF});
  window.SetReadHandler(0xC1, [] { return uint8_t{0x77}; });
  // The read handler takes precedence over the stored 0xAF.
  EXPECT_EQ(In(0xFD74, 1), 0x77u);
  EXPECT_EQ(In(0xFD70, 1), 0xC1u);

  window.responding = false;
  EXPECT_EQ(In(0xFD74, 1), 0xFFu);
  Out(0xFD70, 1, 0xEE);
  // A window that does not respond loses index writes too, so 0xC1 stays selected.
  EXPECT_EQ(window.Index(), 0xC1u);
}

// ---------------------------------------------------------------------------------------------
// BOARD_SIGNAL_PROTOCOL

TEST_F(LanHwTest, BoardSignalRecordsEachCallAndKeepsTheLevels) {
  auto* signal = static_cast<BOARD_SIGNAL_PROTOCOL*>(b().core.Find(BOARD_SIGNAL_PROTOCOL_GUID));
  ASSERT_NE(signal, nullptr);
  // The interface structure itself must lie in the board's arena, not in ordinary host memory.
  EXPECT_TRUE(b().arena.Contains(signal, sizeof(*signal)));
  BoardSignalProducer& producer = *b().board_signal;
  // A signal that was not yet set has no level, which is different from level 0.
  EXPECT_FALSE(producer.Level(66).has_value());

  const size_t first = b().trace.Size();
  EXPECT_EQ(signal->SetBoardSignal(66, 1), EFI_SUCCESS);
  // A second signal with level 3 shows that levels are kept per signal and not reduced to 0 or 1.
  EXPECT_EQ(signal->SetBoardSignal(7, 3), EFI_SUCCESS);
  EXPECT_EQ(signal->SetBoardSignal(66, 0), EFI_SUCCESS);
  b().core.FailService("BoardSignal.SetBoardSignal", EFI_DEVICE_ERROR);
  EXPECT_EQ(signal->SetBoardSignal(66, 1), EFI_DEVICE_ERROR);

  EXPECT_EQ(producer.Level(66), 0u) << "a failed call changes nothing";
  EXPECT_EQ(producer.Level(7), 3u);
  // The failed call is still recorded, with its status, though it left the level at 0.
  ASSERT_EQ(producer.Calls().size(), 4u);
  EXPECT_EQ(producer.Calls()[3].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(testing::ServiceCalls(b().trace, first),
            (std::vector<std::string>{
                "BoardSignal.SetBoardSignal (0x42, 1)", "BoardSignal.SetBoardSignal (0x7, 3)",
                "BoardSignal.SetBoardSignal (0x42, 0)",
                "BoardSignal.SetBoardSignal (0x42, 1) = EFI_DEVICE_ERROR (fault)"}));

  // The missing-protocol knob.
  board_.reset();
  // Built without the default setup, because the name has to be in missing before
  // InstallBoardProtocols runs.
  Board bare;
  bare.missing.insert("BOARD_SIGNAL_PROTOCOL");
  bare.InstallBoardProtocols();
  EXPECT_EQ(bare.core.Find(BOARD_SIGNAL_PROTOCOL_GUID), nullptr);
}

} // namespace
} // namespace sim
