// The keyboard controller, the software SMI port and the board producers the keyboard, device
// flag and board PPI modules meet, on the default board, driven by processor port accesses and
// calls through the interfaces as a module makes them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/trace_view.h"

namespace sim {
namespace {

// Plays the module's part against a board that SetUp builds afresh for each test. In and Out make
// one-byte direct port accesses that cost no virtual time, so a controller delay runs out only
// when a test advances the clock. Tests then compare what the ports or interfaces return with the
// device model's own records and with the trace. Those records and the trace pile up within a
// test, so the expected counts and indexes depend on the exact order of calls.
class KbcHwTest : public ::testing::Test {
public:
  void SetUp() override {
    board_ = MakeDefaultBoard();
    // Only the controller's own timing counts here.
    b().hw.port_access_ns = 0;
  }

  Board& b() { return *board_; }
  uint8_t In(uint16_t port) { return b().hw.ports.Read(port, 1, AccessPath::kDirect); }
  void Out(uint16_t port, uint8_t value) {
    b().hw.ports.Write(port, 1, value, AccessPath::kDirect);
  }

  std::unique_ptr<Board> board_;
};

TEST_F(KbcHwTest, InputBufferStaysFullForTheControllersDelay) {
  b().kbc->input_delay_ns = 40'000;
  EXPECT_EQ(In(0x64), 0x04) << "idle: system flag only";

  Out(0x64, 0xCA);
  // 0x0E is the idle 0x04 plus 0x02 for input buffer full and 0x08 for a command byte. When the
  // buffer empties only 0x02 drops, giving 0x0C; the command flag stays until the data write below
  // replaces it.
  EXPECT_EQ(In(0x64), 0x0E) << "IBF with the command flag";
  b().clock.AdvanceMicroseconds(39);
  EXPECT_EQ(In(0x64), 0x0E);
  b().clock.AdvanceMicroseconds(1);
  EXPECT_EQ(In(0x64), 0x0C) << "taken after 40 us";

  Out(0x60, 0x20);
  EXPECT_EQ(In(0x64), 0x06) << "IBF, data";
  b().clock.AdvanceMicroseconds(40);
  EXPECT_EQ(In(0x64), 0x04);

  ASSERT_EQ(b().kbc->Taken().size(), 2u);
  EXPECT_TRUE(b().kbc->Taken()[0].command);
  EXPECT_EQ(b().kbc->Taken()[0].value, 0xCA);
  EXPECT_FALSE(b().kbc->Taken()[1].command);
  EXPECT_EQ(b().kbc->Taken()[1].value, 0x20);
  // Six status reads and two writes; another In or Out above changes this count.
  EXPECT_EQ(testing::PortAccesses(b().trace).size(), 8u);
  EXPECT_EQ(testing::EventsOf(b().trace, TraceKind::kPortWrite).at(0).name, "KBC_STATUS/COMMAND");
  EXPECT_EQ(testing::EventsOf(b().trace, TraceKind::kPortWrite).at(1).name, "KBC_DATA");
}

TEST_F(KbcHwTest, ByteWrittenWhileBusyOverwritesTheWaitingOne) {
  Out(0x64, 0xCA);
  Out(0x60, 0x20); // IBF still set: 0xCA never reaches the controller
  b().clock.AdvanceMicroseconds(100);
  Out(0x60, 0x40);

  ASSERT_EQ(b().kbc->Written().size(), 3u);
  // No time passes after the write of 0x40, yet it is listed: Taken leaves out the overwritten
  // 0xCA, not a byte still waiting.
  const std::vector<KeyboardController::Byte> taken = b().kbc->Taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].value, 0x20);
  EXPECT_EQ(taken[1].value, 0x40);
}

TEST_F(KbcHwTest, StuckControllerReadsAllOnesAndLosesEveryByte) {
  b().kbc->stuck = true;
  EXPECT_EQ(In(0x64), 0xFF);
  // All ones includes the input-buffer-full bit, so a caller polling for an empty buffer needs its
  // own limit.
  EXPECT_EQ(In(0x60), 0xFF);
  b().clock.AdvanceMicroseconds(1'000'000);
  EXPECT_EQ(In(0x64), 0xFF) << "never empties";
  Out(0x60, 0x20);
  EXPECT_EQ(b().kbc->Written().size(), 1u);
  EXPECT_TRUE(b().kbc->Taken().empty());
}

TEST_F(KbcHwTest, SoftwareSmiPortRaisesAnSmiPerWriteAndReadsBack) {
  Out(0xB2, 0xC6);
  Out(0xB2, 0x01);
  EXPECT_EQ(In(0xB2), 0x01);
  ASSERT_EQ(b().smi_port->Smis().size(), 2u);
  EXPECT_EQ(b().smi_port->Smis()[0].command, 0xC6);
  EXPECT_EQ(b().smi_port->Smis()[1].command, 0x01);
  // Each SMI is marked ahead of the write that raised it.
  const auto& events = b().trace.Events();
  // Guards the indexing below; events 0 and 1 both belong to the first write, 0xC6.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TraceKind::kNote);
  EXPECT_EQ(events[0].name, "software SMI");
  EXPECT_EQ(events[0].Detail(), "command 0xC6");
  EXPECT_EQ(events[1].kind, TraceKind::kPortWrite);
  EXPECT_EQ(events[1].name, "APM_CNT");
}

TEST_F(KbcHwTest, ByteStoreAndDeviceIdsAnswerWhatTheBoardHoldsAndLeaveMissingOnesAlone) {
  auto* store = static_cast<BYTE_STORE_PROTOCOL*>(b().core.Find(BYTE_STORE_PROTOCOL_GUID));
  auto* ids = static_cast<DEVICE_ID_PROTOCOL*>(b().core.Find(DEVICE_ID_PROTOCOL_GUID));
  ASSERT_NE(store, nullptr);
  ASSERT_NE(ids, nullptr);

  // A recognisable starting value, so that a failed read that touched the output would show.
  uint8_t value = 0x5A;
  EXPECT_EQ(store->ReadByte(99, &value), EFI_NOT_FOUND);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(store->WriteByte(99, 0x33), EFI_SUCCESS);
  EXPECT_EQ(store->ReadByte(99, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x33);
  b().core.FailService(ByteStoreProducer::kWriteService, EFI_DEVICE_ERROR);
  EXPECT_EQ(store->WriteByte(99, 0x44), EFI_DEVICE_ERROR);
  // Get asks the producer directly, so this check adds no entry to the service calls compared
  // below.
  EXPECT_EQ(b().byte_store->Get(99), 0x33) << "a failed write changes nothing";

  uint16_t vendor = 0x1111;
  uint16_t product = 0x2222;
  EXPECT_EQ(ids->GetDeviceIds(3, &vendor, &product), EFI_NOT_FOUND);
  EXPECT_EQ(vendor, 0x1111);
  EXPECT_EQ(product, 0x2222);
  b().device_id->SetDevice(3, {0x8086, 0x1234});
  EXPECT_EQ(ids->GetDeviceIds(3, &vendor, &product), EFI_SUCCESS);
  EXPECT_EQ(vendor, 0x8086);
  EXPECT_EQ(product, 0x1234);

  // The whole list is compared, so order counts and an extra service call fails the test.
  // Successful reads show the value, and an injected failure is told from an ordinary one by
  // "(fault)".
  EXPECT_EQ(
      testing::ServiceCalls(b().trace),
      (std::vector<std::string>{"ByteStore.ReadByte (99) = EFI_NOT_FOUND",
                                "ByteStore.WriteByte (99, 0x33)", "ByteStore.ReadByte (99) = 0x33",
                                "ByteStore.WriteByte (99, 0x44) = EFI_DEVICE_ERROR (fault)",
                                "DeviceId.GetDeviceIds (3) = EFI_NOT_FOUND",
                                "DeviceId.GetDeviceIds (3) = 8086:1234"}));
}

TEST_F(KbcHwTest, BoardInfoPpiCarriesTheBoardIndexUnlessMissing) {
  void* ppi = b().core.FindPpi(BOARD_INFO_PPI_GUID);
  ASSERT_NE(ppi, nullptr);
  EXPECT_EQ(ppi, b().BoardInfo());
  EXPECT_EQ(static_cast<BOARD_INFO_PPI*>(ppi)->BoardIndex, 3u);
  b().SetBoardIndex(6);
  // Reads through the pointer found before SetBoardIndex, so the index has to change in place, not
  // in a new copy of the PPI.
  EXPECT_EQ(static_cast<BOARD_INFO_PPI*>(ppi)->BoardIndex, 6u);

  // A board that leaves it out: the PEI phase finds no BOARD_INFO_PPI at all.
  board_.reset();
  // A bare Board is needed here: the name has to be in missing before InstallBoardPpis runs.
  board_ = std::make_unique<Board>();
  b().missing.insert("BOARD_INFO_PPI");
  b().InstallBoardPpis();
  EXPECT_EQ(b().core.FindPpi(BOARD_INFO_PPI_GUID), nullptr);
  EXPECT_TRUE(b().core.Ppis().empty());
}

} // namespace
} // namespace sim
