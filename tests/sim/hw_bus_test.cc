// The port and memory buses: claims, all-ones for unclaimed addresses, and the trace of every
// access with its path.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim/base/trace.h"
#include "sim/hw/memory_region.h"
#include "sim/hw/mmio_bus.h"
#include "sim/hw/port_bus.h"

namespace sim {
namespace {

// One register behind a range of ports. Each access it sees leaves a note in the trace carrying
// the path the trace held at that moment.
class RegisterDevice : public PortDevice {
public:
  RegisterDevice(Trace& trace, std::string name, uint32_t value)
      : trace_(trace), name_(std::move(name)), value_(value) {}

  uint32_t PortRead(uint16_t port, unsigned width) override {
    Note(port, width);
    return value_;
  }
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override {
    Note(port, width);
    value_ = value;
  }
  std::string_view PortName(uint16_t port) const override {
    return names_.Get(port, [this, port] { return fmt::format("{}@{:X}", name_, port); });
  }

  uint32_t value() const { return value_; }

private:
  void Note(uint16_t port, unsigned width) {
    trace_.Record({.kind = TraceKind::kNote,
                   .path = trace_.current_path,
                   .width = width,
                   .address = port,
                   .name = name_});
  }

  Trace& trace_;
  std::string name_;
  uint32_t value_;
  NameCache names_;
};

TEST(PortBus, UnclaimedPortsReadAllOnesOfTheWidthAndAreTraced) {
  Trace trace;
  PortBus bus(trace);
  RegisterDevice elsewhere(trace, "dev", 0);
  bus.Map(0x60, 0x64, &elsewhere);

  const struct {
    uint16_t port;
    unsigned width;
    uint32_t ones;
  } cases[] = {{0x80, 1, 0xFF}, {0x5F, 2, 0xFFFF}, {0x65, 4, 0xFFFFFFFF}, {0xFFFF, 1, 0xFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("port {:X} width {}", c.port, c.width));
    trace.Clear();
    bus.Write(c.port, c.width, 0, AccessPath::kDirect);
    EXPECT_EQ(bus.Read(c.port, c.width, AccessPath::kSmmIo), c.ones);
    ASSERT_EQ(trace.Size(), 2u);
    const TraceEvent& write = trace.Events()[0];
    const TraceEvent& read = trace.Events()[1];
    EXPECT_EQ(write.kind, TraceKind::kPortWrite);
    EXPECT_EQ(write.path, AccessPath::kDirect);
    EXPECT_EQ(read.kind, TraceKind::kPortRead);
    EXPECT_EQ(read.path, AccessPath::kSmmIo);
    EXPECT_EQ(read.width, c.width);
    EXPECT_EQ(read.address, c.port);
    EXPECT_EQ(read.value, c.ones);
    EXPECT_EQ(read.Detail(), "unclaimed");
  }
  EXPECT_EQ(elsewhere.value(), 0u);
}

TEST(PortBus, ClaimedAccessReachesTheDeviceWithThePathHeldMeanwhile) {
  Trace trace;
  PortBus bus(trace);
  RegisterDevice kbc(trace, "kbc", 0x12345678);
  bus.Map(0x60, 0x64, &kbc);
  trace.current_path = AccessPath::kBoard;

  // A 16-bit read returns the low word of what the device drives.
  EXPECT_EQ(bus.Read(0x64, 2, AccessPath::kSmmIo), 0x5678u);
  // A write of a wider value reaches the device cut to the access width.
  bus.Write(0x60, 1, 0x1A5, AccessPath::kDirect);
  EXPECT_EQ(kbc.value(), 0xA5u);
  EXPECT_EQ(trace.current_path, AccessPath::kBoard);

  // The device's own note comes first (recorded while it handles the access), the port event
  // when the access completes.
  ASSERT_EQ(trace.Size(), 4u);
  const auto& e = trace.Events();
  EXPECT_EQ(e[0].kind, TraceKind::kNote);
  EXPECT_EQ(e[0].path, AccessPath::kSmmIo);
  EXPECT_EQ(e[1].kind, TraceKind::kPortRead);
  EXPECT_EQ(e[1].path, AccessPath::kSmmIo);
  EXPECT_EQ(e[1].address, 0x64u);
  EXPECT_EQ(e[1].width, 2u);
  EXPECT_EQ(e[1].value, 0x5678u);
  EXPECT_EQ(e[1].name, "kbc@64");
  EXPECT_EQ(e[2].kind, TraceKind::kNote);
  EXPECT_EQ(e[2].path, AccessPath::kDirect);
  EXPECT_EQ(e[3].kind, TraceKind::kPortWrite);
  EXPECT_EQ(e[3].value, 0xA5u);
  EXPECT_EQ(e[3].name, "kbc@60");
}

TEST(PortBus, LaterClaimWinsAndUnmapReleasesThePorts) {
  Trace trace;
  PortBus bus(trace);
  RegisterDevice wide(trace, "wide", 0x11);
  RegisterDevice narrow(trace, "narrow", 0x22);
  bus.Map(0x60, 0x6F, &wide);
  bus.Map(0x64, 0x64, &narrow);

  EXPECT_EQ(bus.Read(0x64, 1, AccessPath::kDirect), 0x22u);
  EXPECT_EQ(bus.Read(0x63, 1, AccessPath::kDirect), 0x11u);
  EXPECT_EQ(bus.Read(0x65, 1, AccessPath::kDirect), 0x11u);
  bus.Unmap(&narrow);
  EXPECT_EQ(bus.Read(0x64, 1, AccessPath::kDirect), 0x11u);
  bus.Unmap(&wide);
  EXPECT_EQ(bus.Read(0x64, 1, AccessPath::kDirect), 0xFFu);
}

TEST(MmioBus, UnclaimedMemoryReadsAllOnesOfTheWidth) {
  Trace trace;
  MmioBus bus(trace);
  MemoryRegion ram(0x1000);
  bus.Map(0xFED10000, 0x1000, &ram);

  const struct {
    uint64_t address;
    unsigned width;
    uint64_t ones;
  } cases[] = {{0xFED0FFFF, 1, 0xFF},
               {0xFED11000, 2, 0xFFFF},
               {0x0, 4, 0xFFFFFFFF},
               {0x100000000, 8, 0xFFFFFFFFFFFFFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("address {:X} width {}", c.address, c.width));
    trace.Clear();
    bus.Write(c.address, c.width, 0, AccessPath::kDirect);
    EXPECT_EQ(bus.Read(c.address, c.width, AccessPath::kDirect), c.ones);
    ASSERT_EQ(trace.Size(), 2u);
    EXPECT_EQ(trace.Events()[0].kind, TraceKind::kMmioWrite);
    EXPECT_EQ(trace.Events()[1].kind, TraceKind::kMmioRead);
    EXPECT_EQ(trace.Events()[1].value, c.ones);
    EXPECT_EQ(trace.Events()[1].Detail(), "unclaimed");
  }
  for (uint8_t byte : ram.Bytes()) {
    ASSERT_EQ(byte, 0);
  }
}

// What SMM code may touch besides SMRAM: an access that one device's window holds whole.
TEST(MmioBus, AWindowHoldsAnAccessOnlyWhenEveryByteIsInside) {
  Trace trace;
  MmioBus bus(trace);
  MemoryRegion low(0x100);
  MemoryRegion high(0x10);
  bus.Map(0xFED10000, 0x100, &low);
  bus.Map(0xFED10100, 0x10, &high); // adjacent: an access across both is held by neither
  const struct {
    uint64_t address;
    uint64_t size;
    bool held;
  } cases[] = {
      {0xFED10000, 4, true},  {0xFED100FC, 4, true},     {0xFED100FE, 4, false},
      {0xFED0FFFE, 4, false}, {0xFED1010C, 4, true},     {0xFED1010D, 4, false},
      {0xFED10110, 1, false}, {0xFED10000, 0x100, true}, {0xFFFFFFFFFFFFFFFC, 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bus.Holds(c.address, c.size), c.held)
        << fmt::format("0x{:X}, {} bytes", c.address, c.size);
  }
}

TEST(MmioBus, MemoryRegionKeepsWhatIsWrittenLittleEndian) {
  Trace trace;
  MmioBus bus(trace);
  MemoryRegion ram(16, 0, "EC RAM");
  constexpr uint64_t kBase = 0xFED10000;
  bus.Map(kBase, 16, &ram);

  bus.Write(kBase + 8, 8, 0x1122334455667788, AccessPath::kSmmIo);
  EXPECT_EQ(ram.Bytes()[8], 0x88);
  EXPECT_EQ(ram.Bytes()[15], 0x11);

  const struct {
    uint64_t offset;
    unsigned width;
    uint64_t value;
  } reads[] = {
      {8, 1, 0x88},        {9, 2, 0x6677}, {12, 4, 0x11223344}, {7, 8, 0x2233445566778800},
      {14, 4, 0xFFFF1122}, // the bytes past the region's end read all ones
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(fmt::format("offset {} width {}", r.offset, r.width));
    EXPECT_EQ(bus.Read(kBase + r.offset, r.width, AccessPath::kDirect), r.value);
  }

  const TraceEvent& write = trace.Events().front();
  EXPECT_EQ(write.kind, TraceKind::kMmioWrite);
  EXPECT_EQ(write.path, AccessPath::kSmmIo);
  EXPECT_EQ(write.address, kBase + 8);
  EXPECT_EQ(write.width, 8u);
  EXPECT_EQ(write.value, 0x1122334455667788u);
  EXPECT_EQ(write.name, "EC RAM");

  // A later mapping over part of the region wins there; unmapping gives the region back.
  MemoryRegion overlay(4, 0xAB);
  bus.Map(kBase + 8, 4, &overlay);
  EXPECT_EQ(bus.Read(kBase + 8, 4, AccessPath::kDirect), 0xABABABABu);
  EXPECT_EQ(bus.Read(kBase + 12, 4, AccessPath::kDirect), 0x11223344u);
  bus.Unmap(&overlay);
  EXPECT_EQ(bus.Read(kBase + 8, 4, AccessPath::kDirect), 0x55667788u);
}

} // namespace
} // namespace sim
