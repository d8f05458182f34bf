// The ACPI PM timer on the board's port bus, driven by the virtual clock.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "sim/base/clock.h"
#include "sim/base/trace.h"
#include "sim/hw/hardware.h"

namespace sim {
namespace {

class PmTimerTest : public ::testing::Test {
protected:
  // These tests look at the counter itself: port accesses cost no virtual time here.
  PmTimerTest() { hw.port_access_ns = 0; }

  uint32_t ReadTimer(unsigned width = 4, uint16_t port = kPmTimerPort) {
    return hw.ports.Read(port, width, AccessPath::kDirect);
  }

  Trace trace;
  VirtualClock clock;
  Hardware hw{trace, clock};
};

TEST_F(PmTimerTest, CountFollowsTheVirtualClock) {
  // The expected counts are floor(ns * 3579545 / 10^9) + start, modulo 2^24, or modulo 2^32
  // with the extended knob.
  const struct {
    const char* what;
    bool extended;
    uint32_t start;
    uint64_t now_ns;
    uint32_t count;
  } cases[] = {
      {"power-on", false, 0, 0, 0},
      {"1 ms", false, 0, 1'000'000, 3579},
      {"1 s", false, 0, 1'000'000'000, 3579545},
      {"start count knob", false, 0x123456, 0, 0x123456},
      {"start count above 24 bits is cut", false, 0x1000005, 0, 5},
      {"wraps from the start count", false, 0xFFFFF0, 1'000'000, 3579 - 16},
      {"last tick before 2^24", false, 0, 4'686'968'874, 0xFFFFFF},
      {"2^24 ticks wrap to 0", false, 0, 4'686'968'875, 0},
      {"11.5 days: ns * frequency exceeds 64 bits", false, 0, 1'000'000'000'000'000, 0x821840},
      {"extended: bits 31:24 kept", true, 0x01B40000, 0, 0x01B40000},
      {"extended: counts on past 2^24", true, 0x00FFFFF0, 1'000'000, 0x00FFFFF0 + 3579},
      {"extended: wraps at 2^32", true, 0xFFFFFFF0, 1'000'000, 3579 - 16},
      {"back to 24 bits: the same start is cut", false, 0x01B40000, 0, 0xB40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hw.pm_timer.SetExtended(c.extended);
    hw.pm_timer.SetStartCount(c.start);
    clock.Set(c.now_ns);
    EXPECT_EQ(hw.pm_timer.Count(), c.count);
    EXPECT_EQ(ReadTimer(), c.count);
  }
}

TEST_F(PmTimerTest, OneMillisecondIs3579Or3580Ticks) {
  hw.pm_timer.SetStartCount(0xFFF000);
  std::set<uint32_t> seen;
  // Starting points spread over a tick and far out, where ns * frequency no longer fits 64 bits.
  for (uint64_t t0 = 0; t0 < 600; t0 += 37) {
    for (uint64_t base : {uint64_t{0}, uint64_t{36'000'000'000'000}}) {
      clock.Set(base + t0);
      const uint32_t before = ReadTimer();
      clock.AdvanceMicroseconds(1000);
      const uint32_t delta = (ReadTimer() - before) & 0xFFFFFF;
      EXPECT_TRUE(delta == 3579 || delta == 3580) << "t0 " << base + t0 << " delta " << delta;
      seen.insert(delta);
    }
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{3579, 3580}));
}

TEST_F(PmTimerTest, PortsGiveTheBytesOfTheRegisterAndIgnoreWrites) {
  hw.pm_timer.SetStartCount(0xABCDEF);
  const struct {
    uint16_t port;
    unsigned width;
    uint32_t value;
  } cases[] = {
      {0x1808, 4, 0x00ABCDEF}, {0x1808, 2, 0xCDEF}, {0x180A, 2, 0x00AB}, {0x1808, 1, 0xEF},
      {0x1809, 1, 0xCD},       {0x180A, 1, 0xAB},   {0x180B, 1, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("port {:X} width {}", c.port, c.width));
    hw.ports.Write(c.port, c.width, 0, AccessPath::kDirect);
    EXPECT_EQ(ReadTimer(c.width, c.port), c.value);
    EXPECT_EQ(trace.Events().back().name, "PM1_TMR");
  }
  // Ports next to the timer are not the timer.
  EXPECT_EQ(ReadTimer(1, 0x180C), 0xFFu);
  EXPECT_EQ(ReadTimer(1, 0x1807), 0xFFu);
}

} // namespace
} // namespace sim
