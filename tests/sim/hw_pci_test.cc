// PCI configuration: per-bit register behaviour, mechanism #1 at 0xCF8/0xCFC, routing through the
// root ports by their bus-number registers, bridge window decoding, and the decoded trace.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim/base/trace.h"
#include "sim/hw/pci.h"
#include "sim/hw/port_bus.h"

namespace sim {
namespace {

constexpr uint16_t kAddressPort = 0xCF8;
constexpr uint16_t kDataPort = 0xCFC;
constexpr unsigned kRootPortDevice = 28;
constexpr unsigned kLanDevice = 25;

TEST(ConfigSpace, WritesFollowTheBitKinds) {
  ConfigSpace space;
  // 0x40: low nibble writable, high nibble write-one-to-clear; 0x41 read-only.
  space.SetWritable(0x40, 1, 0x0F);
  space.SetWriteOneToClear(0x40, 1, 0xF0);
  // 0x44: a dword whose low word is writable and whose bits 31:28 are write-one-to-clear.
  space.SetWritable(0x44, 4, 0x0000FFFF);
  space.SetWriteOneToClear(0x44, 4, 0xF0000000);

  const struct {
    const char* what;
    unsigned offset;
    unsigned width;
    uint32_t initial; // set raw, ignoring the masks
    uint32_t written;
    uint32_t expected;
  } cases[] = {
      {"writable bits take the value", 0x40, 1, 0x05, 0x0A, 0x0A},
      {"a one clears a w1c bit, a zero leaves it", 0x40, 1, 0xF0, 0x30, 0xC0},
      {"both kinds in one byte", 0x40, 1, 0xF5, 0x3A, 0xCA},
      {"read-only byte keeps its value", 0x41, 1, 0x5A, 0xFF, 0x5A},
      {"word across writable and read-only bytes", 0x40, 2, 0x5AF5, 0xA53A, 0x5ACA},
      {"dword: writable low word, w1c top nibble, read-only rest", 0x44, 4, 0xA5C31234, 0x6FFFBEEF,
       0x85C3BEEF},
      {"unaligned word reaches the bytes at its offset", 0x45, 2, 0xC312, 0xFFAB, 0xC3AB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    space.Set(c.offset, c.width, c.initial);
    EXPECT_EQ(space.Get(c.offset, c.width), c.initial);
    space.Write(c.offset, c.width, c.written);
    EXPECT_EQ(space.Read(c.offset, c.width), c.expected);
  }

  // Declaring bits writable takes them from write-one-to-clear.
  space.SetWritable(0x40, 1, 0xFF);
  space.Set(0x40, 1, 0xF0);
  space.Write(0x40, 1, 0x30);
  EXPECT_EQ(space.Read(0x40, 1), 0x30u);
}

// The default board's shape: a root port at 0:28.0 with the two-function card reader behind it,
// and the LAN controller on bus 0 at 0:25.0.
class PciTest : public ::testing::Test {
protected:
  PciTest() {
    ports.Map(0xCF8, 0xCFF, &host);
    host.Attach(kRootPortDevice, 0, &root_port);
    host.Attach(kLanDevice, 0, &lan);
    root_port.AttachBehind(0, 0, &reader_fn0);
    root_port.AttachBehind(0, 1, &reader_fn1);
  }

  // A processor configuration access the way firmware makes it: the dword address at 0xCF8,
  // then the data port for the byte offset within the dword.
  uint32_t CfgRead(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width,
                   AccessPath path = AccessPath::kDirect) {
    ports.Write(kAddressPort, 4, CfgAddress(bus, dev, fn, reg & 0xFC), path);
    return ports.Read(kDataPort + (reg & 3), width, path);
  }
  void CfgWrite(unsigned bus, unsigned dev, unsigned fn, unsigned reg, unsigned width,
                uint32_t value, AccessPath path = AccessPath::kDirect) {
    ports.Write(kAddressPort, 4, CfgAddress(bus, dev, fn, reg & 0xFC), path);
    ports.Write(kDataPort + (reg & 3), width, value, path);
  }

  // Primary, secondary and subordinate bus numbers as firmware programs them.
  void SetRootPortBuses(uint8_t primary, uint8_t secondary, uint8_t subordinate) {
    host.ConfigWrite(0, kRootPortDevice, 0, 0x18, 4, primary | secondary << 8 | subordinate << 16);
  }

  std::vector<TraceEvent> ConfigEvents() const {
    std::vector<TraceEvent> events;
    for (const TraceEvent& e : trace.Events()) {
      if (e.kind == TraceKind::kConfigRead || e.kind == TraceKind::kConfigWrite) {
        events.push_back(e);
      }
    }
    return events;
  }

  Trace trace;
  PortBus ports{trace};
  PciHostBridge host{trace};
  PciBridge root_port{"root port 1", 0x1A2B, 0x3C01};
  PciFunction lan{"LAN", 0x1A2B, 0x3C10};
  PciFunction reader_fn0{"card reader fn0", 0x4D5E, 0x0011};
  PciFunction reader_fn1{"card reader fn1", 0x4D5E, 0x0012};
};

TEST_F(PciTest, CardReaderAnswersOnlyOnTheBusTheRootPortForwards) {
  const struct {
    const char* what;
    uint8_t secondary;
    uint8_t subordinate;
    bool hidden;
    bool root_port_present;
    int reader_bus; // -1: nowhere
  } cases[] = {
      {"port holds bus 0 (reset)", 0, 0, false, true, -1},
      {"secondary 2", 2, 2, false, true, 2},
      {"moved to 5", 5, 5, false, true, 5},
      {"range 3..7: the device is on the secondary bus only", 3, 7, false, true, 3},
      {"secondary 0 forwards nothing, whatever the subordinate", 0, 5, false, true, -1},
      {"subordinate below secondary claims nothing", 2, 1, false, true, -1},
      {"function-disabled port hides what is behind it", 2, 2, true, true, -1},
      {"absent port", 2, 2, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.SetHidden(kRootPortDevice, 0, false);
    root_port.present = true;
    SetRootPortBuses(0, c.secondary, c.subordinate);
    host.SetHidden(kRootPortDevice, 0, c.hidden);
    root_port.present = c.root_port_present;

    for (unsigned bus = 0; bus < 256; ++bus) {
      const bool here = static_cast<int>(bus) == c.reader_bus;
      ASSERT_EQ(host.Route(bus, 0, 0), here ? &reader_fn0 : nullptr) << "bus " << bus;
      ASSERT_EQ(host.Route(bus, 0, 1), here ? &reader_fn1 : nullptr) << "bus " << bus;
    }
    // The same through the processor's ports.
    const unsigned bus = c.reader_bus < 0 ? 2 : c.reader_bus;
    EXPECT_EQ(CfgRead(bus, 0, 0, 0x00, 4), c.reader_bus < 0 ? 0xFFFFFFFFu : 0x00114D5Eu);
    EXPECT_EQ(CfgRead(bus, 0, 1, 0x02, 2), c.reader_bus < 0 ? 0xFFFFu : 0x0012u);
    // The port itself answers on bus 0 unless hidden or absent.
    const bool port_visible = !c.hidden && c.root_port_present;
    EXPECT_EQ(CfgRead(0, kRootPortDevice, 0, 0x00, 2), port_visible ? 0x1A2Bu : 0xFFFFu);
  }
}

TEST_F(PciTest, PcieLinkReachesDeviceZeroOnly) {
  PciFunction stray{"stray", 0x1111, 0x2222};
  root_port.AttachBehind(1, 0, &stray);
  SetRootPortBuses(0, 2, 2);

  for (unsigned dev = 1; dev < 32; ++dev) {
    for (unsigned fn = 0; fn < 8; ++fn) {
      ASSERT_EQ(host.Route(2, dev, fn), nullptr) << dev << "." << fn;
    }
  }
  EXPECT_EQ(CfgRead(2, 1, 0, 0x00, 2), 0xFFFFu);
  EXPECT_EQ(CfgRead(2, 0, 0, 0x00, 2), 0x4D5Eu);

  // A conventional bridge's secondary bus carries every device number.
  root_port.pcie_link = false;
  EXPECT_EQ(CfgRead(2, 1, 0, 0x00, 2), 0x1111u);
}

TEST_F(PciTest, NestedBridgeForwardsCyclesForItsBusRange) {
  PciBridge switch_port{"switch", 0x2222, 0x0001};
  PciFunction endpoint{"endpoint", 0x3333, 0x0001};
  root_port.AttachBehind(0, 2, &switch_port);
  switch_port.AttachBehind(0, 0, &endpoint);
  SetRootPortBuses(0, 1, 3);
  // The switch port answers on the root port's secondary bus and takes its own bus numbers there.
  CfgWrite(1, 0, 2, 0x18, 4, 0x00030201);
  ASSERT_EQ(switch_port.SecondaryBus(), 2);

  EXPECT_EQ(CfgRead(1, 0, 2, 0x00, 2), 0x2222u);
  EXPECT_EQ(CfgRead(2, 0, 0, 0x00, 2), 0x3333u);
  EXPECT_EQ(host.Route(3, 0, 0), nullptr);
  EXPECT_EQ(host.Route(1, 0, 0), &reader_fn0);

  // The root port no longer forwards bus 2: the switch still says 2, but nothing reaches it.
  SetRootPortBuses(0, 1, 1);
  EXPECT_EQ(CfgRead(2, 0, 0, 0x00, 2), 0xFFFFu);
  // A root port holding secondary bus 0 forwards nothing onward either.
  SetRootPortBuses(0, 0, 3);
  EXPECT_EQ(host.Route(2, 0, 0), nullptr);
  // Hiding the root port hides the whole tree.
  SetRootPortBuses(0, 1, 3);
  EXPECT_EQ(host.Route(2, 0, 0), &endpoint);
  host.SetHidden(kRootPortDevice, 0, true);
  EXPECT_EQ(CfgRead(2, 0, 0, 0x00, 2), 0xFFFFu);
  EXPECT_EQ(CfgRead(1, 0, 2, 0x00, 2), 0xFFFFu);
}

TEST_F(PciTest, AbsentFunctionsReadAllOnesAndIgnoreWrites) {
  reader_fn1.present = false;
  SetRootPortBuses(0, 2, 2);
  const struct {
    unsigned bus, dev, fn;
  } absent[] = {{0, 31, 7}, {0, kLanDevice, 1}, {2, 0, 1}, {7, 0, 0}};
  for (const auto& a : absent) {
    SCOPED_TRACE(fmt::format("{}:{}.{}", a.bus, a.dev, a.fn));
    EXPECT_EQ(host.Route(a.bus, a.dev, a.fn), nullptr);
    EXPECT_EQ(CfgRead(a.bus, a.dev, a.fn, 0x00, 1), 0xFFu);
    EXPECT_EQ(CfgRead(a.bus, a.dev, a.fn, 0x02, 2), 0xFFFFu);
    EXPECT_EQ(CfgRead(a.bus, a.dev, a.fn, 0x04, 4), 0xFFFFFFFFu);
    EXPECT_EQ(host.ConfigRead(a.bus, a.dev, a.fn, 0x08, 4), 0xFFFFFFFFu);
  }
  CfgWrite(2, 0, 1, 0x04, 2, 0x0006);
  EXPECT_EQ(reader_fn1.Config().Get(0x04, 2), 0u);
  // The other function of the same device still answers.
  EXPECT_EQ(CfgRead(2, 0, 0, 0x00, 2), 0x4D5Eu);
}

TEST_F(PciTest, CommandAndStatusRegisters) {
  // Status: capabilities list (bit 4, read-only), received master abort (bit 13) and detected
  // parity error (bit 15), both write-one-to-clear.
  lan.Config().Set(0x06, 2, 0xA010);

  // One dword write: the command takes its writable bits, a one clears status bit 15 only.
  CfgWrite(0, kLanDevice, 0, 0x04, 4, 0x8000FFFF);
  EXPECT_EQ(lan.Config().Get(0x04, 2), 0x0547u);
  EXPECT_EQ(lan.Config().Get(0x06, 2), 0x2010u);

  // Writing the status back as read clears what was set; zeros clear nothing.
  CfgWrite(0, kLanDevice, 0, 0x06, 2, 0x0000);
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x06, 2), 0x2010u);
  CfgWrite(0, kLanDevice, 0, 0x06, 2, CfgRead(0, kLanDevice, 0, 0x06, 2));
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x06, 2), 0x0010u);
  // Identification is read-only.
  CfgWrite(0, kLanDevice, 0, 0x00, 4, 0);
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x00, 4), 0x3C101A2Bu);

  // The bridge's secondary status clears the same way.
  root_port.Config().Set(0x1E, 2, 0x2000);
  CfgWrite(0, kRootPortDevice, 0, 0x1C, 4, 0x20000000);
  EXPECT_EQ(root_port.Config().Get(0x1E, 2), 0u);
}

TEST_F(PciTest, BarsSizeByWritingAllOnes) {
  lan.DefineIoBar(0x10, 0x20);
  lan.DefineMemoryBar(0x14, 0x1000);
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x10, 4), 0x1u);

  CfgWrite(0, kLanDevice, 0, 0x10, 4, 0xFFFFFFFF);
  CfgWrite(0, kLanDevice, 0, 0x14, 4, 0xFFFFFFFF);
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x10, 4), 0x0000FFE1u);
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x14, 4), 0xFFFFF000u);

  CfgWrite(0, kLanDevice, 0, 0x10, 4, 0x1800);
  CfgWrite(0, kLanDevice, 0, 0x14, 4, 0xFED1C123);
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x10, 4), 0x1801u);
  EXPECT_EQ(CfgRead(0, kLanDevice, 0, 0x14, 4), 0xFED1C000u);
}

TEST_F(PciTest, DataPortByteLanesIgnoreTheAddressLowBits) {
  constexpr uint32_t kInitial = 0x44332211;
  const uint32_t dword = CfgAddress(0, kRootPortDevice, 0, 0x18);

  const struct {
    uint32_t low_bits; // bits 1:0 of the address register
    uint16_t port;
    unsigned width;
    uint32_t read;
    uint32_t written;
    uint32_t after_write;
  } cases[] = {
      {0, 0xCFC, 1, 0x11, 0xAA, 0x443322AA},     {3, 0xCFC, 1, 0x11, 0xAA, 0x443322AA},
      {1, 0xCFC, 2, 0x2211, 0xBBAA, 0x4433BBAA}, {2, 0xCFC, 2, 0x2211, 0xBBAA, 0x4433BBAA},
      {3, 0xCFC, 4, kInitial, 0x0, 0x0},         {0, 0xCFD, 1, 0x22, 0xAA, 0x4433AA11},
      {0, 0xCFE, 1, 0x33, 0xAA, 0x44AA2211},     {2, 0xCFE, 2, 0x4433, 0xBBAA, 0xBBAA2211},
      {0, 0xCFF, 1, 0x44, 0xAA, 0xAA332211},     {1, 0xCFD, 2, 0x3322, 0xBBAA, 0x44BBAA11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("address low bits {} port {:X} width {}", c.low_bits, c.port, c.width));
    root_port.Config().Set(0x18, 4, kInitial);
    trace.Clear();
    ports.Write(kAddressPort, 4, dword | c.low_bits, AccessPath::kDirect);
    EXPECT_EQ(ports.Read(kAddressPort, 4, AccessPath::kDirect), dword | c.low_bits);
    EXPECT_EQ(ports.Read(c.port, c.width, AccessPath::kDirect), c.read);
    ports.Write(c.port, c.width, c.written, AccessPath::kDirect);
    EXPECT_EQ(root_port.Config().Get(0x18, 4), c.after_write);

    // The configuration events name the byte offset actually reached.
    const auto events = ConfigEvents();
    ASSERT_EQ(events.size(), 2u);
    for (const TraceEvent& e : events) {
      EXPECT_EQ(e.address, CfgAddress(0, kRootPortDevice, 0, 0x18 + (c.port - kDataPort)));
      EXPECT_EQ(e.width, c.width);
    }
  }
}

TEST_F(PciTest, AccessesThatMakeNoConfigurationCycle) {
  lan.Config().Set(0x3C, 1, 0x0B);
  const uint32_t target = CfgAddress(0, kLanDevice, 0, 0x3C);

  // Enable bit 31 clear: the data port goes nowhere.
  ports.Write(kAddressPort, 4, target & ~0x80000000u, AccessPath::kDirect);
  EXPECT_EQ(ports.Read(kDataPort, 4, AccessPath::kDirect), 0xFFFFFFFFu);
  EXPECT_EQ(ports.Read(kDataPort, 1, AccessPath::kDirect), 0xFFu);
  ports.Write(kDataPort, 1, 0x05, AccessPath::kDirect);
  EXPECT_EQ(lan.Config().Get(0x3C, 1), 0x0Bu);

  // Narrow accesses at 0xCF8 are not the address register: all ones, and the latch stays.
  ports.Write(kAddressPort, 4, target, AccessPath::kDirect);
  EXPECT_EQ(ports.Read(kAddressPort, 1, AccessPath::kDirect), 0xFFu);
  EXPECT_EQ(ports.Read(kAddressPort, 2, AccessPath::kDirect), 0xFFFFu);
  ports.Write(kAddressPort, 1, 0x00, AccessPath::kDirect);
  ports.Write(kAddressPort, 2, 0x0000, AccessPath::kDirect);
  EXPECT_EQ(host.AddressRegister(), target);

  // A dword at 0xCFE would run past the data port.
  EXPECT_EQ(ports.Read(kDataPort + 2, 4, AccessPath::kDirect), 0xFFFFFFFFu);

  EXPECT_TRUE(ConfigEvents().empty());
  // With the latch intact the cycle goes through.
  EXPECT_EQ(ports.Read(kDataPort, 1, AccessPath::kDirect), 0x0Bu);
  EXPECT_EQ(ConfigEvents().size(), 1u);
}

TEST_F(PciTest, TraceCarriesDecodedConfigurationCycles) {
  SetRootPortBuses(0, 2, 2);
  trace.Clear();

  CfgWrite(0, kLanDevice, 0, 0x04, 2, 0x0007, AccessPath::kSmmIo);
  // Events in order: the address write, the configuration cycle, then the data-port access it
  // came from.
  ASSERT_EQ(trace.Size(), 3u);
  const TraceEvent& cycle = trace.Events()[1];
  EXPECT_EQ(trace.Events()[0].name, "CONFIG_ADDRESS");
  EXPECT_EQ(cycle.kind, TraceKind::kConfigWrite);
  EXPECT_EQ(cycle.path, AccessPath::kSmmIo);
  EXPECT_EQ(cycle.address, CfgAddress(0, kLanDevice, 0, 0x04));
  EXPECT_EQ(cycle.width, 2u);
  EXPECT_EQ(cycle.value, 0x0007u);
  EXPECT_EQ(cycle.name, "LAN CMD");
  EXPECT_EQ(cycle.Detail(), "0x00000000 -> 0x00000007");
  EXPECT_EQ(trace.Events()[2].kind, TraceKind::kPortWrite);
  EXPECT_EQ(trace.Events()[2].name, "CONFIG_DATA");
  EXPECT_EQ(trace.Events()[2].path, AccessPath::kSmmIo);

  const struct {
    unsigned bus, dev, fn, reg, width;
    AccessPath path;
    const char* name;
    const char* detail;
  } reads[] = {
      {0, kLanDevice, 0, 0x00, 4, AccessPath::kDirect, "LAN VID/DID", ""},
      {0, kLanDevice, 0, 0x04, 4, AccessPath::kDirect, "LAN CMD/STS", ""},
      {0, kLanDevice, 0, 0x10, 4, AccessPath::kSmmIo, "LAN BAR0", ""},
      {0, kLanDevice, 0, 0x2E, 2, AccessPath::kDirect, "LAN SID", ""},
      {0, kRootPortDevice, 0, 0x18, 4, AccessPath::kDirect, "root port 1 PBN/SCBN/SBBN/SLT", ""},
      {0, kRootPortDevice, 0, 0x19, 1, AccessPath::kSmmIo, "root port 1 SCBN", ""},
      {0, kRootPortDevice, 0, 0x1C, 2, AccessPath::kDirect, "root port 1 IOBASE/IOLIMIT", ""},
      {0, kRootPortDevice, 0, 0x20, 4, AccessPath::kDirect, "root port 1 MBASE/MLIMIT", ""},
      {0, kRootPortDevice, 0, 0x3E, 2, AccessPath::kDirect, "root port 1 BCTRL", ""},
      {2, 0, 1, 0x02, 2, AccessPath::kSmmIo, "card reader fn1 DID", ""},
      {2, 0, 1, 0x80, 4, AccessPath::kDirect, "card reader fn1", ""},
      {3, 0, 0, 0x00, 4, AccessPath::kSmmIo, "", "absent"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(fmt::format("{}:{}.{} [{:02X}]/{}", r.bus, r.dev, r.fn, r.reg, r.width * 8));
    trace.Clear();
    const uint32_t value = CfgRead(r.bus, r.dev, r.fn, r.reg, r.width, r.path);
    ASSERT_EQ(trace.Size(), 3u);
    const TraceEvent& e = trace.Events()[1];
    EXPECT_EQ(e.kind, TraceKind::kConfigRead);
    EXPECT_EQ(e.path, r.path);
    EXPECT_EQ(e.address, CfgAddress(r.bus, r.dev, r.fn, r.reg));
    EXPECT_EQ(e.width, r.width);
    EXPECT_EQ(e.value, value);
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.Detail(), r.detail);
  }
}

TEST(PciBridgeWindows, ForwardingFollowsWindowsAndEnableBits) {
  Trace trace;
  PciHostBridge host(trace);
  PciBridge port("root port", 0x1A2B, 0x3C01);
  host.Attach(kRootPortDevice, 0, &port);

  constexpr uint16_t kIoSpace = 1 << 0;
  constexpr uint16_t kMemorySpace = 1 << 1;
  const struct {
    const char* what;
    uint16_t command;
    uint16_t io_base_limit;   // 0x1C: base byte, limit byte
    uint32_t memory_window;   // 0x20: base word, limit word
    uint32_t prefetch_window; // 0x24
    bool memory;              // the query is a memory address, else a port
    uint64_t address;
    bool forwarded;
  } cases[] = {
      // I/O window 0x2000-0x3FFF: base nibble 2, limit nibble 3, limit inclusive to +0xFFF.
      {"io below window", kIoSpace, 0x3020, 0x0000FFF0, 0, false, 0x1FFF, false},
      {"io at base", kIoSpace, 0x3020, 0x0000FFF0, 0, false, 0x2000, true},
      {"io at limit", kIoSpace, 0x3020, 0x0000FFF0, 0, false, 0x3FFF, true},
      {"io above limit", kIoSpace, 0x3020, 0x0000FFF0, 0, false, 0x4000, false},
      {"io window without I/O enable", kMemorySpace, 0x3020, 0x0000FFF0, 0, false, 0x2000, false},
      {"io window closed (base above limit)", kIoSpace, 0x00F0, 0x0000FFF0, 0, false, 0xF000,
       false},
      {"top 4 KiB of I/O space", kIoSpace, 0xF0F0, 0x0000FFF0, 0, false, 0xFFFF, true},
      // Memory window 0xD0000000-0xD01FFFFF: limit word 0xD010 covers through +0xFFFFF.
      {"memory below window", kMemorySpace, 0x00F0, 0xD010D000, 0, true, 0xCFFFFFFF, false},
      {"memory at base", kMemorySpace, 0x00F0, 0xD010D000, 0, true, 0xD0000000, true},
      {"memory at limit", kMemorySpace, 0x00F0, 0xD010D000, 0, true, 0xD01FFFFF, true},
      {"memory above limit", kMemorySpace, 0x00F0, 0xD010D000, 0, true, 0xD0200000, false},
      {"memory above 4 GiB", kMemorySpace, 0x00F0, 0xD010D000, 0, true, 0x1D0000000, false},
      {"memory window without memory enable", kIoSpace, 0x00F0, 0xD010D000, 0, true, 0xD0000000,
       false},
      {"prefetchable window forwards too", kMemorySpace, 0x00F0, 0x0000FFF0, 0xE000E000, true,
       0xE00FFFFF, true},
      {"memory windows closed (base above limit)", kMemorySpace, 0x00F0, 0x0000FFF0, 0x0000FFF0,
       true, 0xFFF00000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.ConfigWrite(0, kRootPortDevice, 0, 0x04, 2, c.command);
    host.ConfigWrite(0, kRootPortDevice, 0, 0x1C, 2, c.io_base_limit);
    host.ConfigWrite(0, kRootPortDevice, 0, 0x20, 4, c.memory_window);
    host.ConfigWrite(0, kRootPortDevice, 0, 0x24, 4, c.prefetch_window);
    if (c.memory) {
      EXPECT_EQ(port.ForwardsMemory(c.address), c.forwarded);
    } else {
      EXPECT_EQ(port.ForwardsIo(static_cast<uint16_t>(c.address)), c.forwarded);
    }
  }

  // The address-type nibbles are read-only zero (16-bit I/O, 32-bit memory): firmware writing
  // all ones reads back the address bits only.
  host.ConfigWrite(0, kRootPortDevice, 0, 0x1C, 2, 0xFFFF);
  host.ConfigWrite(0, kRootPortDevice, 0, 0x20, 4, 0xFFFFFFFF);
  EXPECT_EQ(host.ConfigRead(0, kRootPortDevice, 0, 0x1C, 2), 0xF0F0u);
  EXPECT_EQ(host.ConfigRead(0, kRootPortDevice, 0, 0x20, 4), 0xFFF0FFF0u);
}

} // namespace
} // namespace sim
