// The register machinery: a small block of declared registers whose fields have each kind of
// write behaviour, driven through ConfigSpace as a device's registers are.
#include <gtest/gtest.h>

#include "sim/hw/register_map.h"

namespace sim {
namespace {

using enum FieldKind;

// 0x10 CTL (16 bits): KEY 15:14 read-write, MODE 3:0 read-write, ID 11:8 read-only.
// 0x14 STS (8 bits): EVENT 3:0 write-one-to-clear, GO 7 self-clearing, bits 6:4 read-only.
// 0x18 GUARDED (8 bits): read-write, taking writes only while CTL.KEY holds 2.
// 0x1C WIDE (32 bits): bits 31:16 read-write, bits 15:0 write-one-to-clear.
struct Block {
  struct Ctl {
    static constexpr FieldDecl Key{"KEY", 14, 2, kReadWrite};
    static constexpr FieldDecl Mode{"MODE", 0, 4, kReadWrite};
    static constexpr FieldDecl Id{"ID", 8, 4};
    static constexpr FieldDecl kFields[] = {Key, Mode, Id};
    static constexpr RegisterDecl Reg{0x10, 2, "CTL", kFields, 0x0A00};
  };
  struct Sts {
    static constexpr FieldDecl Event{"EVENT", 0, 4, kWriteOneToClear};
    static constexpr FieldDecl Go{"GO", 7, 1, kSelfClearing};
    static constexpr FieldDecl kFields[] = {Event, Go};
    static constexpr RegisterDecl Reg{0x14, 1, "STS", kFields};
  };
  struct Guarded {
    static constexpr FieldDecl kFields[] = {
        Gated(Bits(0, 8, kReadWrite), Ctl::Reg.When(Ctl::Key, 2))};
    static constexpr RegisterDecl Reg{0x18, 1, "GUARDED", kFields, 0x5A};
  };
  struct Wide {
    static constexpr FieldDecl kFields[] = {Bits(16, 16, kReadWrite),
                                            Bits(0, 16, kWriteOneToClear)};
    static constexpr RegisterDecl Reg{0x1C, 4, "WIDE", kFields};
  };
};

const RegisterMap& BlockMap() {
  static const RegisterMap map(
      {Block::Ctl::Reg, Block::Sts::Reg, Block::Guarded::Reg, Block::Wide::Reg});
  return map;
}

ConfigSpace DeclaredBlock() {
  ConfigSpace space;
  BlockMap().ApplyMasks(space);
  BlockMap().ApplyReset(space);
  return space;
}

TEST(RegisterFields, MasksComeFromTheFieldKinds) {
  EXPECT_EQ(Block::Ctl::Reg.Writable(), 0xC00Fu);
  EXPECT_EQ(Block::Sts::Reg.WriteOneToClear(), 0x0Fu);
  EXPECT_EQ(Block::Sts::Reg.SelfClearing(), 0x80u);
  EXPECT_EQ(Block::Wide::Reg.Writable(), 0xFFFF0000u);
  EXPECT_EQ(Block::Wide::Reg.WriteOneToClear(), 0x0000FFFFu);
  EXPECT_EQ(Block::Ctl::Key.Of(0x8000), 2u);
  EXPECT_EQ(Block::Ctl::Mode.Place(0x15), 0x5u) << "a value is cut to its field";

  const ConfigSpace space = DeclaredBlock();
  EXPECT_EQ(space.Get(0x10, 2), 0x0A00u) << "power-on values";
  EXPECT_EQ(space.Get(0x18, 1), 0x5Au);
  EXPECT_EQ(space.FieldOf(Block::Ctl::Reg, Block::Ctl::Id), 0xAu);
}

TEST(RegisterFields, EachKindOfFieldTakesWritesItsOwnWay) {
  const struct {
    const char* what;
    uint32_t ctl;    // CTL before the write, set raw
    unsigned offset; // the write
    unsigned width;
    uint32_t initial; // the written register before, set raw
    uint32_t written;
    uint32_t expected; // the written register after
    uint32_t cleared;  // WriteEffect, in the write's bit positions
    uint32_t pulsed;
    bool dropped;
  } cases[] = {
      {"read-write fields take the value, read-only ones keep theirs", 0x0000, 0x10, 2, 0x0A03,
       0xF5FC, 0xCA0C, 0, 0, false},
      {"a written one clears a w1c bit, a zero leaves it", 0x0000, 0x14, 1, 0x0F, 0x05, 0x0A, 0x05,
       0, false},
      {"a one written to a clear w1c bit is no clearing", 0x0000, 0x14, 1, 0x02, 0x05, 0x02, 0, 0,
       false},
      {"bits 6:4 of STS are read-only", 0x0000, 0x14, 1, 0x30, 0x40, 0x30, 0, 0, false},
      {"a self-clearing one is reported and reads back 0", 0x0000, 0x14, 1, 0x00, 0x80, 0x00, 0,
       0x80, false},
      {"a self-clearing zero is nothing", 0x0000, 0x14, 1, 0x00, 0x00, 0x00, 0, 0, false},
      {"a gated field drops writes while its gate is closed", 0x4000, 0x18, 1, 0x5A, 0xA5, 0x5A, 0,
       0, true},
      {"a gated field takes writes while its gate holds", 0x8000, 0x18, 1, 0x5A, 0xA5, 0xA5, 0, 0,
       false},
      {"the gate wants the whole field's value", 0xC000, 0x18, 1, 0x5A, 0xA5, 0x5A, 0, 0, true},
      {"both kinds in one dword", 0x0000, 0x1C, 4, 0x1234F0F0, 0xABCD0FF0, 0xABCDF000, 0xF0, 0,
       false},
      {"a byte write reaches its byte of a wider register", 0x0000, 0x1E, 1, 0x00CD, 0xEF, 0x00EF,
       0, 0, false},
      {"a w1c byte at an offset reports its own bits", 0x0000, 0x1D, 1, 0x0F, 0x0C, 0x03, 0x0C, 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigSpace space = DeclaredBlock();
    space.Set(0x10, 2, c.ctl);
    space.Set(c.offset, c.width, c.initial);
    const WriteEffect effect = space.Write(c.offset, c.width, c.written);
    EXPECT_EQ(space.Read(c.offset, c.width), c.expected);
    EXPECT_EQ(effect.cleared, c.cleared);
    EXPECT_EQ(effect.pulsed, c.pulsed);
    EXPECT_EQ(effect.dropped, c.dropped);
  }
}

TEST(RegisterFields, GateIsJudgedBeforeTheWrite) {
  ConfigSpace space = DeclaredBlock();
  // A dword write at 0x10 that opens the gate does not reach GUARDED; a later one does.
  space.Write(0x10, 2, 0x8000);
  EXPECT_FALSE(space.Write(0x18, 1, 0x11).dropped);
  EXPECT_EQ(space.Get(0x18, 1), 0x11u);
  // CTL's high byte gated on its low byte holding 0: a word write that sets the low byte and
  // reaches the high byte still lands whole, the gate having held when the write began.
  ConfigSpace wide = DeclaredBlock();
  wide.Set(0x10, 2, 0x8000);
  wide.SetGate(0x11, 1, 0xFF, {0x10, 1, 0xFF, 0x00});
  const WriteEffect effect = wide.Write(0x10, 2, 0x4005);
  EXPECT_EQ(wide.Get(0x10, 2), 0x4005u);
  EXPECT_FALSE(effect.dropped);
  // Now the low byte is 5: the gate is closed and the high byte keeps its value.
  EXPECT_TRUE(wide.Write(0x10, 2, 0x8000).dropped);
  EXPECT_EQ(wide.Get(0x10, 2), 0x4000u) << "the low byte took 0, the high byte was gated";
}

TEST(RegisterFields, GateMayLiveInAnotherDevicesRegisters) {
  ConfigSpace owner = DeclaredBlock();
  ConfigSpace follower = DeclaredBlock();
  follower.SetGateSource(&owner);
  follower.Set(0x10, 2, 0x8000); // its own CTL would open the gate
  EXPECT_TRUE(follower.Write(0x18, 1, 0x22).dropped);
  EXPECT_EQ(follower.Get(0x18, 1), 0x5Au);
  owner.Set(0x10, 2, 0x8000);
  follower.Set(0x10, 2, 0x0000);
  EXPECT_FALSE(follower.Write(0x18, 1, 0x22).dropped);
  EXPECT_EQ(follower.Get(0x18, 1), 0x22u);
}

TEST(RegisterFields, EffectReadsAsBitsOfEachRegister) {
  ConfigSpace space = DeclaredBlock();
  space.Set(0x14, 1, 0x0F);
  space.Set(0x1C, 4, 0x0000FFFF);
  // A dword at 0x14 reaches STS (and three bytes nobody declared).
  const WriteEffect sts = space.Write(0x14, 4, 0x00000083);
  EXPECT_TRUE(sts.Reaches(Block::Sts::Reg));
  EXPECT_FALSE(sts.Reaches(Block::Wide::Reg));
  EXPECT_EQ(sts.ClearedIn(Block::Sts::Reg), 0x03u);
  EXPECT_EQ(sts.PulsedIn(Block::Sts::Reg), 0x80u);
  EXPECT_EQ(sts.ClearedIn(Block::Wide::Reg), 0u);
  // A word at 0x1D: WIDE's bytes 1 and 2.
  const WriteEffect wide = space.Write(0x1D, 2, 0x00F0);
  EXPECT_EQ(wide.ClearedIn(Block::Wide::Reg), 0xF000u);
  EXPECT_EQ(space.Get(0x1C, 4), 0x00000FFFu);
}

TEST(RegisterFields, RefusesTwoGatesOnOneByte) {
  ConfigSpace space = DeclaredBlock();
  EXPECT_THROW(space.SetGate(0x18, 1, 0x01, {0x14, 1, 0x01, 0x01}), std::invalid_argument);
  EXPECT_THROW(space.SetGate(0x20, 1, 0x01, {0xFF, 2, 0x01, 0x01}), std::invalid_argument);
}

} // namespace
} // namespace sim
