// The embedded controller on the default board, driven at its ports: the IBF/OBF handshake on
// the virtual clock, EC RAM commands, the mailbox and its identification forms, the fault knobs,
// and the battery registers behind the index/data window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/module_fixture.h"

namespace sim {
namespace {

constexpr uint16_t kData = 0x62;
constexpr uint16_t kStatus = 0x66;
constexpr uint8_t kObf = 0x01;
constexpr uint8_t kIbf = 0x02;
constexpr uint8_t kCmd = 0x08;

class EcHwTest : public testing::BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Time moves only when a test says so.
    b().hw.port_access_ns = 0;
  }

  Board& b() { return board(); }
  EmbeddedController& ec() { return *board_->ec; }

  uint8_t In(uint16_t port) {
    return static_cast<uint8_t>(b().hw.ports.Read(port, 1, AccessPath::kDirect));
  }
  void Out(uint16_t port, uint8_t value) {
    b().hw.ports.Write(port, 1, value, AccessPath::kDirect);
  }
  void Wait(uint64_t us) { b().clock.AdvanceMicroseconds(us); }

  // Host side of the handshake, waiting generously (1 ms) for each step.
  void Send(uint16_t port, uint8_t value) {
    Out(port, value);
    Wait(1000);
    ASSERT_EQ(In(kStatus) & kIbf, 0) << "byte not taken";
  }
  void RamWrite(uint8_t address, uint8_t value) {
    Send(kStatus, 0x81);
    Send(kData, address);
    Send(kData, value);
  }
  uint8_t RamRead(uint8_t address) {
    Send(kStatus, 0x80);
    Send(kData, address);
    Wait(1000);
    EXPECT_EQ(In(kStatus) & kObf, kObf) << "no answer";
    return In(kData);
  }
  std::vector<uint8_t> Ram(uint8_t first, unsigned count) {
    std::vector<uint8_t> bytes;
    for (unsigned i = 0; i < count; ++i) {
      bytes.push_back(ec().Ram(static_cast<uint8_t>(first + i)));
    }
    return bytes;
  }
};

TEST_F(EcHwTest, HandshakeFollowsTheVirtualClock) {
  ec().accept_us = 10;
  ec().answer_us = 20;
  ec().SetRam(0x42, 0x5A);
  // Each step: advance, then act, then the status the host reads.
  const struct {
    const char* what;
    uint64_t advance_us;
    int write_port; // -1: none
    uint8_t value;
    uint8_t status;
  } steps[] = {
      {"idle", 0, -1, 0, 0x00},
      {"read command written: IBF and CMD", 0, kStatus, 0x80, kIbf | kCmd},
      {"9 us: not taken yet", 9, -1, 0, kIbf | kCmd},
      {"10 us: taken", 1, -1, 0, kCmd},
      {"address written", 0, kData, 0x42, kIbf},
      {"taken", 10, -1, 0, 0x00},
      {"19 us after: no answer yet", 19, -1, 0, 0x00},
      {"20 us after: OBF", 1, -1, 0, kObf},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Wait(s.advance_us);
    if (s.write_port >= 0) {
      Out(static_cast<uint16_t>(s.write_port), s.value);
    }
    EXPECT_EQ(In(kStatus), s.status);
  }
  EXPECT_EQ(In(kData), 0x5A);
  EXPECT_EQ(In(kStatus) & kObf, 0) << "reading the data clears OBF";
  EXPECT_EQ(ec().BytesTaken(), 2u);
}

TEST_F(EcHwTest, RamCommandsWriteAndReadBack) {
  RamWrite(0x10, 0xA5);
  RamWrite(0xFF, 0x3C);
  EXPECT_EQ(ec().Ram(0x10), 0xA5);
  EXPECT_EQ(ec().Ram(0xFF), 0x3C);
  EXPECT_EQ(RamRead(0x10), 0xA5);
  EXPECT_EQ(RamRead(0xFF), 0x3C);
  // A command the EC does not know is taken and ignored: a data byte after it writes nothing.
  Send(kStatus, 0x84);
  Send(kData, 0x10);
  EXPECT_EQ(ec().Ram(0x10), 0xA5);
  EXPECT_EQ(In(kStatus) & kObf, 0);
}

TEST_F(EcHwTest, MailboxServesRequestsAfterItsDelay) {
  const struct {
    const char* what;
    uint8_t revision;
    uint8_t code;
    EmbeddedController::Battery battery; // the battery the code names
    std::vector<uint8_t> result;         // EC RAM from 0xE1
  } cases[] = {
      {"revision", 3, 0x10, {}, {0x03}},
      {"revision 0", 0, 0x10, {}, {0x00}},
      {"battery 1, raw form",
       3,
       0x03,
       {.present = true, .identification = "CP123456-78"},
       {'C', 'P', '1', '2', '3', '4', '5', '6', '-', '7', '8'}},
      {"battery 1, BCD form",
       2,
       0x03,
       {.present = true, .identification = "CP123456-78"},
       {0x12, 0x34, 0x56, 0x78}},
      {"battery 2, BCD form",
       1,
       0x04,
       {.present = true, .identification = "CP999999-01"},
       {0x99, 0x99, 0x99, 0x01}},
      {"short text padded",
       3,
       0x04,
       {.present = true, .identification = "CP9"},
       {'C', 'P', '9', 0, 0, 0, 0, 0, 0, 0, 0}},
      {"absent battery: zeros",
       3,
       0x04,
       {.present = false, .identification = "CP999999-01"},
       std::vector<uint8_t>(11, 0)},
      {"not yet known: zeros",
       2,
       0x03,
       {.present = true, .identification = "CP999999-01", .known_from_us = 1'000'000},
       {0, 0, 0, 0}},
      {"given block, whatever the revision",
       2,
       0x03,
       {.present = true, .identification = "CP999999-01", .block = std::vector<uint8_t>{1, 2, 3}},
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    b().hw.port_access_ns = 0;
    ec().revision = c.revision;
    ec().mailbox_us = 2'500;
    ec().batteries[c.code == 0x04 ? 1 : 0] = c.battery;
    for (uint8_t a = 0xE1; a <= 0xEB; ++a) {
      ec().SetRam(a, 0xEE);
    }
    const std::vector<uint8_t> untouched(11 - c.result.size(), 0xEE);
    // The code is taken about 1 ms before RamWrite returns; the first read samples 0xE0 about
    // 2 ms after that, the second about 5 ms after.
    RamWrite(0xE0, c.code);
    EXPECT_EQ(ec().Ram(0xE0), c.code) << "pending";
    EXPECT_EQ(RamRead(0xE0), c.code) << "pending, as the host reads it";
    EXPECT_EQ(RamRead(0xE0), 0) << "served";
    EXPECT_EQ(Ram(0xE1, static_cast<unsigned>(c.result.size())), c.result);
    EXPECT_EQ(
        Ram(static_cast<uint8_t>(0xE1 + c.result.size()), static_cast<unsigned>(untouched.size())),
        untouched);
    EXPECT_EQ(ec().ServedRequests(), std::vector<uint8_t>{c.code});
  }
}

TEST_F(EcHwTest, FaultKnobs) {
  const struct {
    const char* what;
    void (*arrange)(EmbeddedController&);
    uint8_t status;      // 1 s after command 0x80 and address 0xE0
    bool mailbox_served; // 1 s after request 0x10
  } cases[] = {
      {"never clears IBF", [](EmbeddedController& e) { e.never_clears_ibf = true; }, kIbf, false},
      {"never sets OBF", [](EmbeddedController& e) { e.never_sets_obf = true; }, 0x00, true},
      {"mailbox never completes", [](EmbeddedController& e) { e.mailbox_never_completes = true; },
       kObf, false},
      {"not responding: all ones", [](EmbeddedController& e) { e.responding = false; }, 0xFF,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    b().hw.port_access_ns = 0;
    c.arrange(ec());
    // The mailbox request, written without waiting for the handshake.
    for (const auto& [port, value] :
         {std::pair<uint16_t, uint8_t>{kStatus, 0x81}, {kData, 0xE0}, {kData, 0x10}}) {
      Out(port, value);
      Wait(1000);
    }
    Wait(1'000'000);
    EXPECT_EQ(ec().ServedRequests().size(), c.mailbox_served ? 1u : 0u);
    Out(kStatus, 0x80);
    Wait(1000);
    Out(kData, 0xE0);
    Wait(1'000'000);
    EXPECT_EQ(In(kStatus), c.status);
  }
}

TEST_F(EcHwTest, WindowRegistersReportTheBatteries) {
  IndexDataWindow& w = *b().window;
  // Bits 7:2 of 0xC1 stay as the register file holds them.
  w.Set(0xC1, 0xA4);
  const struct {
    const char* what;
    bool present1, present2;
    uint8_t marker1, marker2;
    uint8_t presence;
  } cases[] = {
      {"none", false, false, 0x00, 0x00, 0xA4},
      {"battery 1", true, false, 0xF0, 0x00, 0xA5},
      {"battery 2", false, true, 0x00, 0x3C, 0xA6},
      {"both", true, true, 0xF0, 0xF1, 0xA7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ec().batteries[0] = {.present = c.present1, .marker = c.marker1};
    ec().batteries[1] = {.present = c.present2, .marker = c.marker2};
    Out(0xFD70, 0xC1);
    EXPECT_EQ(In(0xFD74), c.presence);
    Out(0xFD70, 0xD5);
    EXPECT_EQ(In(0xFD74), c.marker1);
    Out(0xFD70, 0xD6);
    EXPECT_EQ(In(0xFD74), c.marker2);
  }
  // A battery the EC has not read yet shows a zero marker.
  ec().batteries[0] = {.present = true, .marker = 0xF0, .known_from_us = 5};
  Out(0xFD70, 0xD5);
  EXPECT_EQ(In(0xFD74), 0x00);
  Wait(5);
  EXPECT_EQ(In(0xFD74), 0xF0);
  // The trace names them; the LAN wake register beside them keeps its name.
  EXPECT_EQ(b().trace.Events().back().name, "WINDOW_DATA[D5] BATTERY1_MARKER");
  Out(0xFD70, 0xC1);
  In(0xFD74);
  EXPECT_EQ(b().trace.Events().back().name, "WINDOW_DATA[C1] BATTERY_PRESENT");
  Out(0xFD70, 0xEE);
  In(0xFD74);
  EXPECT_EQ(b().trace.Events().back().name, "WINDOW_DATA[EE] LAN_WAKE");
}

TEST_F(EcHwTest, DefaultBoardHasAnsweringEcWithTheReferenceBattery) {
  EXPECT_EQ(ec().revision, 3);
  EXPECT_TRUE(ec().batteries[0].present);
  EXPECT_TRUE(ec().batteries[0].identification.starts_with("CP999999-"));
  EXPECT_FALSE(ec().batteries[1].present);
  const auto gate = b().board_query->AnswerFor(0x5555);
  ASSERT_TRUE(gate.has_value());
  EXPECT_NE(gate->result, 0u);
  // Answering within a microsecond: a byte is taken before the host's next status read.
  b().hw.port_access_ns = 1000;
  Out(kStatus, 0x80);
  EXPECT_EQ(In(kStatus) & kIbf, 0);
  EXPECT_EQ(b().trace.Events().back().name, "EC_SC");
}

} // namespace
} // namespace sim
