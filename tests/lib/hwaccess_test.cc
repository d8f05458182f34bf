// The hardware access primitives on the simulated board, through the probe images: the SMM
// back-end (from the SMRAM copy, inside an SMI), the direct-port back-end, PmTimerStall and
// RootPortSecondaryBus.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>
#include <string>
#include <vector>

#include "firmware/probe_protocols.h"
#include "sim/board/board.h"
#include "sim/hw/memory_region.h"
#include "support/probe_board.h"
#include "support/trace_view.h"

namespace {

using sim::testing::PortAccesses;

class HwAccessTest : public ::testing::Test {
protected:
  void SetUp() override {
    board_ = sim::testing::MakeProbeBoard();
    board_->core.DispatchDriver("ProbeSmm", sim::ImageKind::kSmmDriver);
    const sim::LoadedImage* smram = board_->core.FindImage("ProbeSmm", true);
    ASSERT_NE(smram, nullptr);
    smm_ = static_cast<const PROBE_SMM_PROTOCOL*>(
        board_->core.FindOn(smram->handle, PROBE_SMM_PROTOCOL_GUID));
    ASSERT_NE(smm_, nullptr);
    const sim::LoadedImage& dxe =
        board_->core.DispatchDriver("ProbeDxe", sim::ImageKind::kDxeDriver);
    dxe_ = static_cast<const PROBE_DXE_PROTOCOL*>(
        board_->core.FindOn(dxe.handle, PROBE_DXE_PROTOCOL_GUID));
    ASSERT_NE(dxe_, nullptr);
  }

  sim::Board& board() { return *board_; }
  sim::PciFunction& LanRootPort() { return *board_->hw.pci.Route(0, 28, 3); }

  // Runs fn inside an SMI and returns the port accesses it made.
  template <class Fn>
  std::vector<std::string> InSmi(Fn fn) {
    const size_t first = board_->trace.Size();
    board_->core.Smi("test", fn);
    return PortAccesses(board_->trace, first);
  }

  template <class Fn>
  std::vector<std::string> Direct(Fn fn) {
    const size_t first = board_->trace.Size();
    fn();
    return PortAccesses(board_->trace, first);
  }

  template <class Fn, class... A>
  auto Call(Fn fn, A... args) {
    return sim::testing::CallModule(board().core, fn, args...);
  }

  std::unique_ptr<sim::Board> board_;
  const PROBE_SMM_PROTOCOL* smm_ = nullptr;
  const PROBE_DXE_PROTOCOL* dxe_ = nullptr;
};

TEST_F(HwAccessTest, SmmConfigAccessWritesTheAddressUnchangedAndMovesDataAtCfc) {
  LanRootPort().Config().Set(0xA4, 4, 0x12345678);
  LanRootPort().Config().SetWritable(0xA4, 4, 0xFFFFFFFF);

  const struct {
    uint16_t reg;
    uint8_t width;
    std::vector<std::string> accesses;
    uint32_t value;
  } reads[] = {
      {0xA4, 1, {"smm out 0CF8/32 8000E3A4", "smm in 0CFC/8 78"}, 0x78},
      {0xA4, 2, {"smm out 0CF8/32 8000E3A4", "smm in 0CFC/16 5678"}, 0x5678},
      // The low bits of the address travel unchanged and still reach the enclosing dword's low
      // byte: the data port is never offset.
      {0xA6, 1, {"smm out 0CF8/32 8000E3A6", "smm in 0CFC/8 78"}, 0x78},
      {0xA4, 4, {"smm out 0CF8/32 8000E3A4", "smm in 0CFC/32 12345678"}, 0x12345678},
  };
  for (const auto& r : reads) {
    uint32_t value = 0;
    EXPECT_EQ(InSmi([&] { value = Call(smm_->Access->PciCfgRead, 0, 28, 3, r.reg, r.width); }),
              r.accesses);
    EXPECT_EQ(value, r.value);
  }

  EXPECT_EQ(InSmi([&] { Call(smm_->Access->PciCfgWrite, 0, 28, 3, 0xA4, 1, 0xAB); }),
            (std::vector<std::string>{"smm out 0CF8/32 8000E3A4", "smm out 0CFC/8 AB"}));
  EXPECT_EQ(LanRootPort().Config().Get(0xA4, 4), 0x123456ABu);
  EXPECT_EQ(InSmi([&] { Call(smm_->Access->PciCfgWrite, 0, 28, 3, 0xA4, 2, 0xCDEF); }),
            (std::vector<std::string>{"smm out 0CF8/32 8000E3A4", "smm out 0CFC/16 CDEF"}));
  EXPECT_EQ(LanRootPort().Config().Get(0xA4, 4), 0x1234CDEFu);
  InSmi([&] { Call(smm_->Access->PciCfgWrite, 0, 28, 3, 0xA4, 4, 0xCAFEF00D); });
  EXPECT_EQ(LanRootPort().Config().Get(0xA4, 4), 0xCAFEF00Du);

  // Through SmmIo a read-modify-write is a whole read and a whole write, each with its address.
  uint32_t written = 0;
  EXPECT_EQ(InSmi([&] {
              written = Call(smm_->Access->PciCfgAndThenOr, 0, 28, 3, 0xA4, 2, 0xFF00, 0x0011);
            }),
            (std::vector<std::string>{"smm out 0CF8/32 8000E3A4", "smm in 0CFC/16 F00D",
                                      "smm out 0CF8/32 8000E3A4", "smm out 0CFC/16 F011"}));
  EXPECT_EQ(written, 0xF011u);
}

TEST_F(HwAccessTest, SmmPortAndMemoryAccessGoThroughSmmIo) {
  sim::MemoryRegion ram(0x4000);
  board().hw.mmio.Map(0xFED1C000, 0x4000, &ram);

  EXPECT_EQ(InSmi([&] {
              Call(smm_->Access->IoWrite, 0x80, 1, 0x5A);
              Call(smm_->Access->IoWrite, 0x80, 2, 0x1234);
              Call(smm_->Access->IoWrite, 0x80, 4, 0xDEADBEEF);
              Call(smm_->Access->IoRead, 0x80, 1);
              Call(smm_->Access->IoRead, 0x80, 2);
              Call(smm_->Access->IoRead, 0x80, 4);
              Call(smm_->Access->IoAndThenOr, 0x80, 1, 0x0F, 0x30);
            }),
            (std::vector<std::string>{"smm out 0080/8 5A", "smm out 0080/16 1234",
                                      "smm out 0080/32 DEADBEEF", "smm in 0080/8 FF",
                                      "smm in 0080/16 FFFF", "smm in 0080/32 FFFFFFFF",
                                      "smm in 0080/8 FF", "smm out 0080/8 3F"}));

  uint32_t v = 0;
  const size_t first = board().trace.Size();
  InSmi([&] {
    Call(smm_->MmioWrite32, 0xFED1F418, 0x00400000);
    v = Call(smm_->MmioRead32, 0xFED1F418);
  });
  EXPECT_EQ(v, 0x00400000u);
  const auto mem = sim::testing::EventsOf(board().trace, sim::TraceKind::kMmioWrite, first);
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0].address, 0xFED1F418u);
  EXPECT_EQ(mem[0].width, 4u);
  EXPECT_EQ(mem[0].path, sim::AccessPath::kSmmIo);
}

// The primitives never look at the SMM CPU I/O status: a read whose call fails yields 0, the
// value the library's buffer starts with, and a read-modify-write goes on with it.
TEST_F(HwAccessTest, SmmReadThatTheCpuIoServiceFailsYieldsZero) {
  board().gpio->Set(0x0C, 0xFFFFFFFF);
  board().core.FailService("SmmIo.Io.Read", EFI_DEVICE_ERROR);
  uint32_t config = 1, port = 1, written = 0;
  InSmi([&] {
    config = Call(smm_->Access->PciCfgRead, 0, 28, 3, 0x00, 4);
    port = Call(smm_->Access->IoRead, 0x80C, 1);
    written = Call(smm_->Access->IoAndThenOr, 0x80C, 4, 0xFFFFFFFF, 0x10);
  });
  EXPECT_EQ(config, 0u);
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(written, 0x10u);
  EXPECT_EQ(board().gpio->Get(0x0C), 0x10u);
}

TEST_F(HwAccessTest, RootPortSecondaryBusReadsTheBusBehindThePortOrZeroWhenAbsent) {
  uint32_t bus = 0;
  EXPECT_EQ(InSmi([&] { bus = Call(smm_->Access->RootPortSecondaryBus, 3); }),
            (std::vector<std::string>{"smm out 0CF8/32 8000E300", "smm in 0CFC/32 1C168086",
                                      "smm out 0CF8/32 8000E318", "smm in 0CFC/32 20200"}));
  EXPECT_EQ(bus, 2u);

  // With the port absent the identity reads all ones and register 0x18 is never read.
  LanRootPort().present = false;
  EXPECT_EQ(InSmi([&] { bus = Call(smm_->Access->RootPortSecondaryBus, 3); }),
            (std::vector<std::string>{"smm out 0CF8/32 8000E300", "smm in 0CFC/32 FFFFFFFF"}));
  EXPECT_EQ(bus, 0u);

  EXPECT_EQ(Direct([&] { bus = Call(dxe_->Access->RootPortSecondaryBus, 6); }),
            (std::vector<std::string>{"out 0CF8/32 8000E600", "in 0CFC/32 1C1C8086",
                                      "out 0CF8/32 8000E618", "in 0CFC/32 30300"}));
  EXPECT_EQ(bus, 3u);
  // The function number is three bits wide: 14 names no root port (cut to three bits it would
  // be 0:28.6, which answers), so nothing is read.
  EXPECT_EQ(Direct([&] { bus = Call(dxe_->Access->RootPortSecondaryBus, 14); }),
            std::vector<std::string>{});
  EXPECT_EQ(bus, 0u);
  board().hw.pci.Route(0, 28, 6)->present = false;
  EXPECT_EQ(Direct([&] { bus = Call(dxe_->Access->RootPortSecondaryBus, 6); }).size(), 2u);
  EXPECT_EQ(bus, 0u);
}

TEST_F(HwAccessTest, DirectBackEndSelectsTheDwordAndReachesNarrowRegistersThroughTheDataPort) {
  sim::PciFunction& reader = *board().hw.pci.Route(3, 0, 0);
  reader.Config().Set(0xD0, 4, 0x8000F00F);
  reader.Config().SetWritable(0xD0, 4, 0xFFFFFFFF);
  const struct {
    uint8_t bus, device, function;
    uint16_t reg;
    uint8_t width;
    std::vector<std::string> accesses;
  } cases[] = {
      // 0:28.3 register 0xA2: the low two bits pick the data port's byte.
      {0, 28, 3, 0xA2, 2, {"out 0CF8/32 8000E3A0", "in 0CFE/16 C803"}}, // PMC
      {0, 28, 6, 0x00, 4, {"out 0CF8/32 8000E600", "in 0CFC/32 1C1C8086"}},
      {3, 0, 1, 0x90, 4, {"out 0CF8/32 80030190", "in 0CFC/32 110"}},
      {3, 0, 0, 0xD3, 1, {"out 0CF8/32 800300D0", "in 0CFF/8 80"}},
      {0, 31, 0, 0xF0, 4, {"out 0CF8/32 8000F8F0", "in 0CFC/32 FED1C001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accesses.front());
    EXPECT_EQ(Direct([&] {
                Call(dxe_->Access->PciCfgRead, c.bus, c.device, c.function, c.reg, c.width);
              }),
              c.accesses);
  }
}

// A location the address port cannot carry (device above 31, function above 7, register above
// 0xFF) is refused on both back-ends: nothing reaches the ports, a read or read-modify-write
// yields all ones, and the register that the location cut to eight, five and three bits would
// name keeps its value.
TEST_F(HwAccessTest, LocationBeyondTheConfigAddressIsRefusedWithoutABusAccess) {
  const struct {
    uint8_t bus, device, function;
    uint16_t reg;
    uint8_t alias_device, alias_function, alias_reg; // where masking the fields would land
  } cases[] = {
      {0, 28, 3, 0x1A2, 28, 3, 0xA2}, // register bits 11:8 set: the LAN root port's PMC
      {0, 28, 14, 0x18, 28, 6, 0x18}, // function 14: the card reader's root port bus numbers
      {0, 60, 3, 0xA4, 28, 3, 0xA4},  // device 60: the LAN root port again
      {0, 63, 8, 0x1FC, 31, 0, 0xFC}, // every field too wide: the LPC bridge
  };
  for (const auto& c : cases) {
    sim::PciFunction& alias = *board().hw.pci.Route(0, c.alias_device, c.alias_function);
    alias.Config().SetWritable(c.alias_reg & ~3u, 4, 0xFFFFFFFF);
    alias.Config().Set(c.alias_reg & ~3u, 4, 0x5A5A5A5A);
    for (const bool smm : {true, false}) {
      const PROBE_HW_ACCESS* access = smm ? smm_->Access : dxe_->Access;
      for (const uint8_t width : {1, 2, 4}) {
        SCOPED_TRACE(fmt::format("{} {}:{}.{} register {:#x} width {}", smm ? "SMM" : "direct",
                                 c.bus, c.device, c.function, c.reg, width));
        const uint32_t all_ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
        uint32_t read = 0, updated = 0, ored = 0, anded = 0;
        const auto run = [&] {
          read = Call(access->PciCfgRead, c.bus, c.device, c.function, c.reg, width);
          Call(access->PciCfgWrite, c.bus, c.device, c.function, c.reg, width, 0);
          updated = Call(access->PciCfgAndThenOr, c.bus, c.device, c.function, c.reg, width, 0, 1);
          ored = Call(access->PciCfgOr, c.bus, c.device, c.function, c.reg, width, 1);
          anded = Call(access->PciCfgAnd, c.bus, c.device, c.function, c.reg, width, 0);
        };
        EXPECT_EQ(smm ? InSmi(run) : Direct(run), std::vector<std::string>{});
        EXPECT_EQ(read, all_ones);
        EXPECT_EQ(updated, all_ones);
        EXPECT_EQ(ored, all_ones);
        EXPECT_EQ(anded, all_ones);
        EXPECT_EQ(alias.Config().Get(c.alias_reg & ~3u, 4), 0x5A5A5A5Au);
      }
    }
  }
}

TEST_F(HwAccessTest, DirectReadModifyWritesSelectTheAddressOnceAndWorkAtCfc) {
  sim::PciFunction& reader = *board().hw.pci.Route(3, 0, 0);
  reader.Config().Set(0xD0, 4, 0x8000F00F);
  reader.Config().SetWritable(0xD0, 4, 0xFFFFFFFF);

  const struct {
    uint32_t and_mask, or_mask;
    std::vector<std::string> accesses;
    uint32_t written;
  } steps[] = {
      {0x7FFFFFFF, 0, {"out 0CF8/32 800300D0", "in 0CFC/32 8000F00F", "out 0CFC/32 F00F"}, 0xF00F},
      {0xFFFFFFFF, 0x300, {"out 0CF8/32 800300D0", "in 0CFC/32 F00F", "out 0CFC/32 F30F"}, 0xF30F},
      {0xFFFF00FF, 0x5500, {"out 0CF8/32 800300D0", "in 0CFC/32 F30F", "out 0CFC/32 550F"}, 0x550F},
  };
  for (const auto& step : steps) {
    uint32_t written = 0;
    EXPECT_EQ(Direct([&] {
                written = Call(dxe_->Access->PciCfgAndThenOr, 3, 0, 0, 0xD0, 4, step.and_mask,
                               step.or_mask);
              }),
              step.accesses);
    EXPECT_EQ(written, step.written);
  }
  EXPECT_EQ(Direct([&] { Call(dxe_->Access->PciCfgWrite, 3, 0, 0, 0xD0, 4, 0x80000001); }),
            (std::vector<std::string>{"out 0CF8/32 800300D0", "out 0CFC/32 80000001"}));
  EXPECT_EQ(reader.Config().Get(0xD0, 4), 0x80000001u);
}

// A dword access is never offset into the data port: a register that is not dword-aligned is
// aligned down to its dword, which the address port selects and 0xCFC moves whole.
TEST_F(HwAccessTest, DirectDwordAccessAtAnUnalignedRegisterReachesItsDword) {
  board().lpc->Config().Set(0xA0, 4, 0x00000A00);
  EXPECT_EQ(Direct([&] { Call(dxe_->Access->PciCfgRead, 0, 31, 0, 0xA2, 4); }),
            (std::vector<std::string>{"out 0CF8/32 8000F8A0", "in 0CFC/32 A00"}));
  EXPECT_EQ(
      Direct([&] { Call(dxe_->Access->PciCfgAndThenOr, 0, 31, 0, 0xA2, 4, 0xFFFFFFFF, 0x80); }),
      (std::vector<std::string>{"out 0CF8/32 8000F8A0", "in 0CFC/32 A00", "out 0CFC/32 A80"}));
  EXPECT_EQ(Direct([&] { Call(dxe_->Access->PciCfgWrite, 0, 31, 0, 0xA3, 4, 0x12345678); }),
            (std::vector<std::string>{"out 0CF8/32 8000F8A0", "out 0CFC/32 12345678"}));
  EXPECT_EQ(board().lpc->Config().Get(0xA0, 4), 0x12345678u);
  // A word keeps its natural place in the dword: 0xA2 is the upper word, at 0xCFE.
  EXPECT_EQ(Direct([&] { Call(dxe_->Access->PciCfgRead, 0, 31, 0, 0xA2, 2); }),
            (std::vector<std::string>{"out 0CF8/32 8000F8A0", "in 0CFE/16 1234"}));
}

// Every Or and And wrapper of the family, on both back-ends, each width, with every neighbouring
// bit of the register set: a wrapper that clears or sets a bit it was not given shows in the value
// written and in the register.
TEST_F(HwAccessTest, OrAndAndWrappersChangeOnlyTheirBits) {
  constexpr uint16_t kGpioPort = 0x80C; // a plain 32-bit GPIO register
  constexpr uint16_t kConfigRegister = 0xD0;
  sim::PciFunction& reader = *board().hw.pci.Route(3, 0, 0);
  reader.Config().SetWritable(kConfigRegister, 4, 0xFFFFFFFF);
  // Bit 4 is the one the mask moves; bit 7 of the width stays clear and every other bit set, so a
  // wrapper that clears a neighbour, or sets one, changes the value.
  struct Case {
    bool or_op;
    uint8_t width;
    uint32_t before;
    uint32_t mask;
    uint32_t written; // the wrapper's result: the value of its width written
    uint32_t after;   // the whole dword afterwards
  };
  const Case widths[] = {
      {true, 1, 0xFFFFFF6F, 0x10, 0x7F, 0xFFFFFF7F},
      {true, 2, 0xFFFF7FEF, 0x0010, 0x7FFF, 0xFFFF7FFF},
      {true, 4, 0x7FFFFFEF, 0x00000010, 0x7FFFFFFF, 0x7FFFFFFF},
      {false, 1, 0xFFFFFF7F, 0xEF, 0x6F, 0xFFFFFF6F},
      {false, 2, 0xFFFF7FFF, 0xFFEF, 0x7FEF, 0xFFFF7FEF},
      {false, 4, 0x7FFFFFFF, 0xFFFFFFEF, 0x7FFFFFEF, 0x7FFFFFEF},
  };
  const uint16_t gpio_register = kGpioPort - board().gpio->Base();
  for (const bool smm : {true, false}) {
    const PROBE_HW_ACCESS* access = smm ? smm_->Access : dxe_->Access;
    for (const bool pci : {true, false}) {
      for (const Case& c : widths) {
        SCOPED_TRACE(fmt::format("{} {}{}{}", smm ? "SMM" : "direct", pci ? "PciCfg" : "Io",
                                 c.or_op ? "Or" : "And", 8 * c.width));
        if (pci) {
          reader.Config().Set(kConfigRegister, 4, c.before);
        } else {
          board().gpio->Set(gpio_register, c.before);
        }
        uint32_t written = 0;
        const auto run = [&] {
          if (pci) {
            written = Call(c.or_op ? access->PciCfgOr : access->PciCfgAnd, 3, 0, 0, kConfigRegister,
                           c.width, c.mask);
          } else {
            written = Call(c.or_op ? access->IoOr : access->IoAnd, kGpioPort, c.width, c.mask);
          }
        };
        if (smm) {
          InSmi(run);
        } else {
          Direct(run);
        }
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(pci ? reader.Config().Get(kConfigRegister, 4) : board().gpio->Get(gpio_register),
                  c.after);
      }
    }
  }
}

TEST_F(HwAccessTest, FillAndClearBytes) {
  auto* buffer = static_cast<uint8_t*>(board().arena.AllocateSmram(6));
  std::iota(buffer, buffer + 6, 1);
  EXPECT_EQ(Call(smm_->FillBytes, buffer + 1, 0xEE, 3), buffer + 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6),
            (std::vector<uint8_t>{1, 0xEE, 0xEE, 0xEE, 5, 6}));
  Call(smm_->ClearBytes, buffer, 0);
  EXPECT_EQ(buffer[0], 1);
  Call(smm_->ClearBytes, buffer + 2, 4);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{1, 0xEE, 0, 0, 0, 0}));
}

// ---- PmTimerStall. Every port access costs virtual time on the board, so the busy-wait sees
// the timer move; the tests set that cost to shape how the wait sees the counter.

class PmTimerStallTest : public HwAccessTest {
protected:
  // Returns the number of timer reads the wait made and the virtual time it took.
  std::pair<size_t, uint64_t> Stall(uint64_t us) {
    const uint64_t start = board().clock.Now();
    const size_t first = board().trace.Size();
    board().core.Smi("stall", [&] { Call(smm_->PmTimerStall, us); });
    size_t reads = 0;
    for (const auto& e : sim::testing::EventsOf(board().trace, sim::TraceKind::kPortRead, first)) {
      reads += e.address == 0x1808 ? 1 : 0;
    }
    return {reads, board().clock.Now() - start};
  }

  // The longest a wait of `us` may take: the ticks the wait counts (358 per 100 us, plus one)
  // at the timer's real rate, then at most one read period to see the target and the last
  // read's own time.
  uint64_t Latest(uint64_t us) {
    const uint64_t ticks = us * 358 / 100 + 1;
    return ticks * 1'000'000'000 / sim::PmTimer::kFrequencyHz + 2 * board().hw.port_access_ns +
           1000;
  }
};

TEST_F(PmTimerStallTest, ZeroReadsNothing) {
  EXPECT_EQ(Stall(0).first, 0u);
}

TEST_F(PmTimerStallTest, WaitsAtLeastTheTimeAsked) {
  // 1000 us is 3580 ticks: the wait ends once the counter passes start + 3581.
  const auto [reads, elapsed_ns] = Stall(1000);
  EXPECT_GE(elapsed_ns, 1000'000u);
  EXPECT_LE(elapsed_ns, Latest(1000));
  EXPECT_GT(reads, 2u);
}

TEST_F(PmTimerStallTest, CountsLapsAcrossWraps) {
  // Start just below the wrap: the end lies in the next period (one lap).
  board().hw.pm_timer.SetStartCount(0xFFFF00);
  board().hw.port_access_ns = 10'000; // 10 us a read keeps the test short
  auto [reads, elapsed_ns] = Stall(1000);
  EXPECT_GE(elapsed_ns, 1000'000u);
  EXPECT_LE(elapsed_ns, Latest(1000));

  // Longer than one timer period (about 4.69 s): counted in laps.
  board().hw.port_access_ns = 1'000'000; // 1 ms a read
  std::tie(reads, elapsed_ns) = Stall(10'000'000);
  EXPECT_GE(elapsed_ns, 10'000'000'000u);
  EXPECT_LE(elapsed_ns, Latest(10'000'000));
  EXPECT_GT(reads, 9'000u);
}

TEST_F(PmTimerStallTest, WrapSeenInTheLastLapEndsTheWaitAtOnce) {
  // From 0xFFFF00, 50 us ends at 0xFFFFB4 in this period (no lap). A read 100 us later already
  // sees the counter wrapped past 0: the wait ends on that read, at once.
  board().hw.pm_timer.SetStartCount(0xFFFF00);
  board().hw.port_access_ns = 100'000;
  const auto [reads, elapsed_ns] = Stall(50);
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(elapsed_ns, 2 * board().hw.port_access_ns);
}

TEST_F(PmTimerStallTest, CountsTheLow24BitsOfA32BitTimer) {
  // A 32-bit counter (TMR_VAL_EXT) past 2^24, and one whose low 24 bits are about to wrap: the
  // wait is the same as on the 24-bit timer. A second a read keeps a wait that counted 32-bit
  // laps short in real time and plain in virtual time.
  board().hw.pm_timer.SetExtended(true);
  board().hw.port_access_ns = 1'000'000'000;
  for (const uint32_t start : {0x12345678u, 0x12FFFF00u, 0xFFFFFF00u}) {
    SCOPED_TRACE(fmt::format("start 0x{:08X}", start));
    board().hw.pm_timer.SetStartCount(
        start -
        static_cast<uint32_t>(board().clock.Now() * sim::PmTimer::kFrequencyHz / 1'000'000'000));
    const auto [reads, elapsed_ns] = Stall(1000);
    EXPECT_GE(elapsed_ns, 1000'000u);
    EXPECT_LE(elapsed_ns, Latest(1000));
  }
}

TEST_F(PmTimerStallTest, StoppedOrAbsentTimerEndsTheWaitInsteadOfHanging) {
  // A timer that reads all ones (absent) or never moves: the wait gives up after 1024 identical
  // readings in a row (about 1 ms), far more than a running timer could ever show.
  board().hw.ports.Unmap(&board().hw.pm_timer);
  EXPECT_EQ(Stall(1000).first, 1u + 1024u);
  board().hw.ports.Map(0x1808, 0x180B, &board().hw.pm_timer);
  board().hw.pm_timer.SetFrozen(true);
  EXPECT_EQ(Stall(1000).first, 1u + 1024u);
}

} // namespace
