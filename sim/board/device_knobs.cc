/*
 * Sets up the board's devices from their JSON objects. A typical method adds the device, applies
 * the optional fields over its defaults, calls Done() once the fields are read, and then maps the
 * device's ports or memory or attaches it to PCI. The methods share the board b, so their order
 * matters: Ec() passes on b.window as it stands at that moment, and Window() must therefore run
 * first.
 */
#include "sim/board/board_builder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "board/board_settings.h"
#include "board/setup_variable.h"
#include "sim/base/names.h"

namespace sim::boardfile {
namespace {

// The longest time a board file may give in microseconds (about 11.6 days of virtual time): kept
// in nanoseconds on the virtual clock with room to add to it.
constexpr uint64_t kMaxMicroseconds = 1'000'000'000'000;

} // namespace

void Builder::Lan(Object o) {
  const Value port_field = o.Need("root_port");
  PchRootPort& port = Behind(port_field);
  uint16_t device_id = LanController::kDefaultDeviceId;
  if (auto d = o.Get("device_id")) {
    device_id = d->U16();
  }
  b.lan = &b.AddDevice<LanController>("LAN", device_id);
  if (auto io = o.Get("io_base")) {
    const uint16_t base = io->U16();
    // The boundary check keeps the low bits of the base free for the BAR's flag. Base 0x3000
    // passes and is written as 0x3001, since bit 0 marks a PCI BAR as I/O space; 0x3080 leaves a
    // remainder of 128 and is refused.
    if (base % LanController::kIoBlockSize != 0) {
      io->Fail("the I/O block is 256 bytes and must start on a 256-byte boundary");
    }
    b.lan->Config().Set(LanController::kIoBar, 4, base | PciHeader::kBarIoSpace);
  }
  PciConfig(o, *b.lan);
  if (auto r = o.Get("pme_reasserts")) {
    b.lan->Pm().pme_reasserts = r->Times();
  }
  o.Done();
  // The signal is raised after this method has returned, so the lambda holds the port's address by
  // value. The port must live as long as the LAN controller can signal.
  PchRootPort* rp = &port;
  b.lan->Pm().pme_signal = [rp] { rp->ReceivePme(0, 0); };
  port.AttachBehind(0, 0, b.lan);
  b.lan_root_port = &port;
}

void Builder::CardReader(Object o) {
  PchRootPort& port = Behind(o.Need("root_port"));
  // The LAN controller also attaches at position 0, 0, so a port given to both devices is caught
  // here when Lan() has run first.
  if (port.ChildAt(0, 0) != nullptr) {
    o.Fail("the root port already has a device behind it");
  }
  b.card_reader_fn0 = &b.AddDevice<CardReaderFunction>("card reader fn0", 0);
  // Function 1 is constructed with a pointer to function 0, so function 0 has to be created first.
  b.card_reader_fn1 = &b.AddDevice<CardReaderFunction>("card reader fn1", 1, b.card_reader_fn0);
  if (auto fn0 = o.Get("fn0")) {
    Object f = fn0->AsObject();
    PciConfig(f, *b.card_reader_fn0);
    f.Done();
  }
  if (auto fn1 = o.Get("fn1")) {
    Object f = fn1->AsObject();
    PciConfig(f, *b.card_reader_fn1);
    f.Done();
  }
  o.Done();
  // What the board file set is what the functions hold at every power-on, S3 resume included.
  b.card_reader_fn0->KeepAsPowerOn();
  b.card_reader_fn1->KeepAsPowerOn();
  port.AttachBehind(0, 0, b.card_reader_fn0);
  port.AttachBehind(0, 1, b.card_reader_fn1);
}

void Builder::Lpc(Object o) {
  b.lpc = &b.AddDevice<PchLpcBridge>("LPC bridge", o.Need("device_id").U16(), o.Need("rcba").U32());
  PciConfig(o, *b.lpc);
  o.Done();
  // The bridge's place, device 31 function 0, is fixed here; the file cannot move it.
  TakeBus0("pci.lpc_bridge", 31, 0);
  b.hw.pci.Attach(31, 0, b.lpc);
}

void Builder::ChipsetConfig(Object o) {
  b.rcba = &b.AddDevice<ChipsetConfigBlock>(b.hw.pci, o.Need("function_disable").U32());
  const Value base_field = o.Need("base");
  // The limit is the highest base whose block still ends within 32 bits: 0xFFFFFFFF - 0x4000 + 1 =
  // 0xFFFFC000, which puts the last byte at 0xFFFFFFFF.
  const uint64_t base = base_field.Number(0xFFFFFFFF - ChipsetConfigBlock::kSize + 1);
  if (base % ChipsetConfigBlock::kSize != 0) {
    base_field.Fail("the block is 16 KiB and must start on a 16 KiB boundary");
  }
  o.Done();
  MapMmio(base_field, base, ChipsetConfigBlock::kSize, b.rcba);
}

void Builder::Gpio(Object o) {
  const Value base_field = o.Need("base");
  const uint16_t base = base_field.U16();
  // The highest base allowed is 0x10000 - 0x80 = 0xFF80, whose block ends at port 0xFFFF. Without
  // this check the 16-bit cast of the end port below would wrap: base 0xFFC0 would end at 0x003F.
  if (base > 0x10000 - GpioBlock::kSize) {
    base_field.Fail("the 128-byte block runs past port 0xFFFF");
  }
  b.gpio = &b.AddDevice<GpioBlock>(base);
  if (auto regs = o.Get("registers")) {
    Registers(*regs, GpioBlock::kSize, [this](unsigned offset, unsigned width, uint32_t value) {
      b.gpio->Registers().Set(offset, width, value);
    });
  }
  o.Done();
  b.hw.ports.Map(base, static_cast<uint16_t>(base + GpioBlock::kSize - 1), b.gpio);
}

void Builder::AcpiPm(Object o) {
  // The block's base is fixed by where the PM timer sits; the file may state it.
  if (auto base = o.Get("base"); base && base->U16() != kAcpiPmBaseWithTimer) {
    base->Fail(fmt::format("this board's PM block sits at 0x{:X}, around PM1_TMR at 0x{:X}",
                           kAcpiPmBaseWithTimer, kPmTimerPort));
  }
  b.acpi = &b.AddDevice<AcpiPmBlock>(kAcpiPmBaseWithTimer);
  if (auto r = o.Get("gpe0_reasserts")) {
    for (const Value& item : r->Items()) {
      Object g = item.AsObject();
      const uint32_t bits = g.Need("bits").U32();
      const int times = g.Need("times").Times();
      g.Done();
      b.acpi->SetGpe0Reasserts(bits, times);
    }
  }
  o.Done();
  constexpr uint16_t base = kAcpiPmBaseWithTimer;
  // Mapped as two ranges around the four ports of PM1_TMR, kTimer to kTimer + 3, which are not
  // given to this block.
  b.hw.ports.Map(base, base + AcpiPmBlock::kTimer - 1, b.acpi);
  b.hw.ports.Map(base + AcpiPmBlock::kTimer + 4, base + AcpiPmBlock::kSize - 1, b.acpi);
}

// The timer already belongs to b.hw, so nothing is added or mapped here. A field left out keeps
// the timer's present setting.
void Builder::PmTimer(Object o) {
  if (auto start = o.Get("start")) {
    b.hw.pm_timer.SetStartCount(start->U32());
  }
  if (auto extended = o.Get("extended")) {
    b.hw.pm_timer.SetExtended(extended->Bool());
  }
  if (auto frozen = o.Get("frozen")) {
    b.hw.pm_timer.SetFrozen(frozen->Bool());
  }
  o.Done();
}

void Builder::Window(Object o) {
  b.window = &b.AddDevice<IndexDataWindow>(IndexDataWindow::kIndexPort, IndexDataWindow::kDataPort);
  // The register the LAN manager drives, named for the trace whatever the file says of it.
  b.window->SetName(IndexDataWindow::kLanWake, "LAN_WAKE");
  if (auto regs = o.Get("registers")) {
    for (const Value& item : regs->Items()) {
      Object r = item.AsObject();
      const uint8_t index = r.Need("index").U8();
      // Name, value and writable are each optional, so an entry can name a register without
      // changing its contents. Note that writable is read as a byte, not as true or false.
      if (auto name = r.Get("name")) {
        b.window->SetName(index, name->String());
      }
      if (auto value = r.Get("value")) {
        b.window->Set(index, value->U8());
      }
      if (auto writable = r.Get("writable")) {
        b.window->SetWritable(index, writable->U8());
      }
      r.Done();
    }
  }
  if (auto responding = o.Get("responding")) {
    b.window->responding = responding->Bool();
  }
  o.Done();
  // Map takes the first and the last port, both included, so a range of one port names it twice.
  b.hw.ports.Map(IndexDataWindow::kIndexPort, IndexDataWindow::kIndexPort, b.window);
  b.hw.ports.Map(IndexDataWindow::kDataPort, IndexDataWindow::kDataPort, b.window);
}

void Builder::Battery(const Value& item, EmbeddedController::Battery& battery) {
  Object o = item.AsObject();
  battery.present = o.Need("present").Bool();
  if (auto id = o.Get("identification")) {
    battery.identification = id->String();
  }
  if (auto block = o.Get("block")) {
    // An empty list replaces the battery's block with an empty one, while a missing field leaves
    // the block as it was.
    std::vector<uint8_t> bytes;
    for (const Value& byte : block->Items()) {
      bytes.push_back(byte.U8());
    }
    battery.block = std::move(bytes);
  }
  if (auto marker = o.Get("marker")) {
    battery.marker = marker->U8();
  }
  if (auto known = o.Get("known_from_us")) {
    // The limit leaves ample room after conversion: 10^12 microseconds are 10^15 nanoseconds, far
    // below the 64-bit maximum of about 1.8 x 10^19.
    battery.known_from_us = known->Number(kMaxMicroseconds);
  }
  o.Done();
}

void Builder::Ec(Object o) {
  // The EC's window registers (battery presence and markers) need the window.
  b.ec = &b.AddDevice<EmbeddedController>(b.clock, b.window);
  EmbeddedController& ec = *b.ec;
  // Here and below, a field left out keeps the default that EmbeddedController starts with.
  if (auto v = o.Get("revision")) {
    ec.revision = v->U8();
  }
  if (auto v = o.Get("revision_answers")) {
    for (const Value& answer : v->Items()) {
      ec.revision_answers.push_back(answer.U8());
    }
  }
  if (auto v = o.Get("batteries")) {
    const std::vector<Value> items = v->Items();
    // Checked before the loop, because the loop indexes ec.batteries by list position and a third
    // item would reach index 2. A list of one item sets battery 1 and leaves battery 2 at its
    // defaults.
    if (items.size() > 2) {
      v->Fail("the EC serves batteries 1 and 2 only");
    }
    for (size_t i = 0; i < items.size(); ++i) {
      Battery(items[i], ec.batteries[i]);
    }
  }
  if (auto v = o.Get("accept_us")) {
    ec.accept_us = v->Number(kMaxMicroseconds);
  }
  if (auto v = o.Get("answer_us")) {
    ec.answer_us = v->Number(kMaxMicroseconds);
  }
  if (auto v = o.Get("mailbox_us")) {
    ec.mailbox_us = v->Number(kMaxMicroseconds);
  }
  if (auto v = o.Get("never_clears_ibf")) {
    ec.never_clears_ibf = v->Bool();
  }
  if (auto v = o.Get("never_sets_obf")) {
    ec.never_sets_obf = v->Bool();
  }
  if (auto v = o.Get("mailbox_never_completes")) {
    ec.mailbox_never_completes = v->Bool();
  }
  if (auto v = o.Get("mailbox_misses")) {
    ec.mailbox_misses = static_cast<unsigned>(v->Number(UINT32_MAX));
  }
  if (auto v = o.Get("dead")) {
    // The file's flag has the opposite sense to the device's: "dead": true gives responding =
    // false.
    ec.responding = !v->Bool();
  }
  if (auto v = o.Get("ram")) {
    for (const Value& item : v->Items()) {
      Object r = item.AsObject();
      const uint8_t address = r.Need("address").U8();
      ec.SetRam(address, r.Need("value").U8());
      r.Done();
    }
  }
  o.Done();
  // Each port is mapped alone, so no port lying between the two is claimed for the EC.
  b.hw.ports.Map(EmbeddedController::kDataPort, EmbeddedController::kDataPort, b.ec);
  b.hw.ports.Map(EmbeddedController::kStatusCommandPort, EmbeddedController::kStatusCommandPort,
                 b.ec);
}

void Builder::Kbc(Object o) {
  b.kbc = &b.AddDevice<KeyboardController>(b.clock);
  if (auto v = o.Get("input_delay_us")) {
    // The file gives microseconds and the controller keeps nanoseconds, so 20 becomes 20000. The
    // limit is tighter than kMaxMicroseconds: 10^9 microseconds, or 1000 seconds.
    b.kbc->input_delay_ns = v->Number(1'000'000'000) * 1000;
  }
  if (auto v = o.Get("stuck")) {
    b.kbc->stuck = v->Bool();
  }
  o.Done();
  b.hw.ports.Map(KeyboardController::kDataPort, KeyboardController::kDataPort, b.kbc);
  b.hw.ports.Map(KeyboardController::kStatusCommandPort, KeyboardController::kStatusCommandPort,
                 b.kbc);
}

void Builder::SmiCommandPort(Object o) {
  // No field is read before Done(), since this port has no settings.
  o.Done();
  b.smi_port = &b.AddDevice<SmiPort>(b.trace, b.clock);
  b.hw.ports.Map(SmiPort::kPort, SmiPort::kPort, b.smi_port);
}

} // namespace sim::boardfile
