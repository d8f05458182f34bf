// The card reader and the chipset configuration registers on the default board, driven by
// processor configuration and memory cycles: the vendor write lock, function 0's subsystem
// identifier, the function-disable register hiding a root port and everything behind it, and
// the S3 power loss with the resume script's replay.
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "sim/board/board.h"
#include "uefi/boot_script.h"

namespace sim {
namespace {

// Reaches the board the way a processor does: CfgRead and CfgWrite put an address in port 0xCF8
// and move the data through 0xCFC, while MemRead and MemWrite go to the chipset block in memory.
// SetUp makes a new board for each test, so the lock and the disable bits start from their reset
// values. The card reader's vendor registers take a write once bit 31 of function 0's register
// 0xD0 is clear, so tests that change them write 0xD0 first.
constexpr uint32_t kFn0 = 0x80030000;       // 3:0.0
constexpr uint32_t kFn1 = 0x80030100;       // 3:0.1
// Bit 31 enables the access, then come bus, device and function from bits 16, 11 and 8: 0xE6 is
// 11100 110 in binary, device 28 and function 6.
constexpr uint32_t kRootPort6 = 0x8000E600; // 0:28.6
constexpr uint32_t kRootPort3 = 0x8000E300; // 0:28.3
constexpr uint32_t kLan = 0x80020000;       // 2:0.0
constexpr uint64_t kFunctionDisable = 0xFED1C000 + 0x3418;

class CardReaderHwTest : public ::testing::Test {
public:
  void SetUp() override { board_ = MakeDefaultBoard(); }

  Board& b() { return *board_; }

  // The data moves at 0xCFC itself whatever the width, so a register has to start on a multiple of
  // 4 to be reached.
  uint32_t CfgRead(uint32_t address, unsigned width = 4) {
    b().hw.ports.Write(0xCF8, 4, address, AccessPath::kDirect);
    return b().hw.ports.Read(0xCFC, width, AccessPath::kDirect);
  }
  void CfgWrite(uint32_t address, uint32_t value, unsigned width = 4) {
    b().hw.ports.Write(0xCF8, 4, address, AccessPath::kDirect);
    b().hw.ports.Write(0xCFC, width, value, AccessPath::kDirect);
  }
  uint32_t MemRead(uint64_t address) {
    return static_cast<uint32_t>(b().hw.mmio.Read(address, 4, AccessPath::kDirect));
  }
  void MemWrite(uint64_t address, uint32_t value) {
    b().hw.mmio.Write(address, 4, value, AccessPath::kDirect);
  }

  std::unique_ptr<Board> board_;
};

TEST_F(CardReaderHwTest, WriteLockDropsWritesToExactlyTheVendorRegisters) {
  // read_back differs from value where bits are fixed: 6 written to command reads 0x00100006, and
  // 3 written to the power state reads 3 | 8 = 0x0B.
  const struct {
    uint32_t address;
    unsigned width;
    uint32_t value;
    uint32_t read_back; // once the write is taken
    bool guarded;
  } registers[] = {
      {kFn0 | 0x40, 4, 0x5A5A1217, 0x5A5A1217, true},
      {kFn0 | 0x90, 4, 0x0000A5A5, 0x0000A5A5, true},
      {kFn0 | 0xD8, 4, 0x12345678, 0x12345678, true},
      {kFn0 | 0xDC, 4, 0x0F0F0F0F, 0x0F0F0F0F, true},
      {kFn0 | 0xE8, 4, 0x00C0FFEE, 0x00C0FFEE, true},
      {kFn0 | 0xF0, 4, 0x0BADF00D, 0x0BADF00D, true},
      {kFn0 | 0xF4, 4, 0x00FACADE, 0x00FACADE, true},
      {kFn1 | 0x2C, 4, 0x77771217, 0x77771217, true},
      {kFn1 | 0x90, 4, 0x0000C3C3, 0x0000C3C3, true},
      // Standard registers answer whatever the lock says: command (status reports the
      // capabilities list) and the power state (No_Soft_Reset reads 1).
      {kFn0 | 0x04, 4, 0x00000006, 0x00100006, false},
      {kFn1 | 0x04, 4, 0x00000002, 0x00100002, false},
      {kFn0 | 0xA4, 1, 0x03, 0x0B, false},
      {kFn1 | 0xA4, 1, 0x03, 0x0B, false},
  };
  ASSERT_TRUE(b().card_reader_fn0->WriteLocked()) << "locked out of reset";
  ASSERT_TRUE(b().card_reader_fn1->WriteLocked()) << "function 1 follows function 0's lock";
  unsigned guarded = 0;
  for (const auto& r : registers) {
    const uint32_t before = CfgRead(r.address, r.width);
    CfgWrite(r.address, r.value, r.width);
    EXPECT_EQ(CfgRead(r.address, r.width), r.guarded ? before : r.read_back)
        << fmt::format("locked, {:08X}", r.address);
    // A guarded row adds 1, so the nine of them must account for the whole dropped-write count and
    // the four standard registers for none of it.
    guarded += r.guarded;
  }
  EXPECT_EQ(b().card_reader_fn0->DroppedWrites() + b().card_reader_fn1->DroppedWrites(), guarded);

  // The lock register itself always takes writes; with bit 31 clear every register does.
  CfgWrite(kFn0 | 0xD0, 0x00000005);
  EXPECT_FALSE(b().card_reader_fn1->WriteLocked());
  for (const auto& r : registers) {
    // The first pass already put both functions in D3hot with the 3 in their power state; their
    // configuration registers must take writes there too.
    CfgWrite(r.address, r.value, r.width);
    EXPECT_EQ(CfgRead(r.address, r.width), r.read_back)
        << fmt::format("unlocked, {:08X}", r.address);
  }
  EXPECT_EQ(b().card_reader_fn0->DroppedWrites() + b().card_reader_fn1->DroppedWrites(), guarded);
}

TEST_F(CardReaderHwTest, FunctionZeroReportsTheSubsystemIdItsWriteRegisterHolds) {
  EXPECT_EQ(CfgRead(kFn0), CardReaderFunction::kIdentity);
  EXPECT_EQ(CfgRead(kFn1), CardReaderFunction::kIdentity);
  CfgWrite(kFn0 | 0xD0, 0);
  CfgWrite(kFn0 | 0x40, 0x01011217);
  EXPECT_EQ(CfgRead(kFn0 | 0x2C), 0x01011217u);
  // The lock is open here, so it is the register that refuses this write and not the lock.
  CfgWrite(kFn0 | 0x2C, 0x99991217);
  EXPECT_EQ(CfgRead(kFn0 | 0x2C), 0x01011217u) << "read-only in function 0";
}

TEST_F(CardReaderHwTest, FunctionDisableHidesTheRootPortAndEverythingBehindIt) {
  // The disable bit is 16 plus the port's function number: 22 for 0:28.6 and 19 for 0:28.3. The
  // other pair is the neighbour that has to keep answering.
  const struct {
    unsigned bit;
    uint32_t hidden_port, hidden_device;
    uint32_t other_port, other_device;
  } cases[] = {
      {22, kRootPort6, kFn0, kRootPort3, kLan},
      {19, kRootPort3, kLan, kRootPort6, kFn1},
  };
  const uint32_t reset = MemRead(kFunctionDisable);
  for (const auto& c : cases) {
    const uint32_t port_id = CfgRead(c.hidden_port);
    const uint32_t device_id = CfgRead(c.hidden_device);
    const uint32_t command = CfgRead(c.hidden_device | 0x04);
    MemWrite(kFunctionDisable, reset | (1u << c.bit));
    EXPECT_EQ(CfgRead(c.hidden_port), 0xFFFFFFFFu) << c.bit;
    EXPECT_EQ(CfgRead(c.hidden_device), 0xFFFFFFFFu) << c.bit;
    CfgWrite(c.hidden_device | 0x04, 0x00000000);
    EXPECT_NE(CfgRead(c.other_port), 0xFFFFFFFFu) << "another port answers";
    EXPECT_NE(CfgRead(c.other_device), 0xFFFFFFFFu);

    MemWrite(kFunctionDisable, reset);
    EXPECT_EQ(CfgRead(c.hidden_port), port_id);
    EXPECT_EQ(CfgRead(c.hidden_device), device_id);
    EXPECT_EQ(CfgRead(c.hidden_device | 0x04), command) << "the write went nowhere";
  }
}

TEST_F(CardReaderHwTest, PowerLossClearsFunctionDisableAndTheResumeScriptSetsItAgain) {
  const uint32_t reset = MemRead(kFunctionDisable);
  // The script below clears bit 23, which proves something only if reset leaves it set.
  ASSERT_NE(reset & (1u << 23), 0u);
  MemWrite(kFunctionDisable, reset | (1u << 22));
  CfgWrite(kFn0 | 0xD0, 0);
  // With the lock open this write lands, so the reset value seen after the power loss was put back
  // by the loss.
  CfgWrite(kFn0 | 0xDC, 0);
  // Set bit 22, clear bit 23, keep the rest.
  b().core.RecordBootScript({.table = EFI_ACPI_S3_RESUME_SCRIPT_TABLE,
                             .opcode = EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE,
                             .width = EfiBootScriptWidthUint32,
                             .address = kFunctionDisable,
                             .data = 1u << 22,
                             .mask = ~(1u << 23)});

  b().LoseS3Power();
  EXPECT_EQ(MemRead(kFunctionDisable), reset);
  EXPECT_EQ(CfgRead(kFn0 | 0xDC), CardReaderFunction::kConfigDCReset);
  EXPECT_TRUE(b().card_reader_fn0->WriteLocked());

  EXPECT_EQ(b().ReplayS3BootScript(), 1u);
  // The replay keeps the bits under the mask and ors in the data: bit 23 (0x00800000) goes, bit 22
  // (0x00400000) comes.
  EXPECT_EQ(MemRead(kFunctionDisable), (reset | (1u << 22)) & ~(1u << 23));
  EXPECT_EQ(CfgRead(kRootPort6), 0xFFFFFFFFu);
}

} // namespace
} // namespace sim
