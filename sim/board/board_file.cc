/*
 * Turns the JSON text of a board description into a Board with its devices attached and its
 * firmware-side data filled in. MakeBoardFromJson parses the text and hands the root to
 * Builder::Build, which visits the sections in a fixed order because later ones look up devices
 * created by earlier ones. Reading goes through Object and Value, thin handles into the parsed
 * document that carry the path of their field. A handler asks its Object for fields, checks and
 * converts them, then calls Done to refuse what is left over. A refused field throws
 * BoardFileError, so building stops at the first problem.
 */
#include "board/board_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "board/board_settings.h"
#include "board/setup_variable.h"
#include "core/names.h"

namespace sim {
namespace {

using json = nlohmann::json;

// Where the ACPI PM block's timer sits is fixed by the hardware model (PM1_TMR at 0x1808).
constexpr uint16_t kAcpiPmBaseWithTimer = kPmTimerPort - AcpiPmBlock::kTimer;
// The EC's index/data window into its register file.
constexpr uint16_t kWindowIndexPort = 0xFD70;
// Window maps this port and the index port one by one, so the ports between them are not claimed
// for the window.
constexpr uint16_t kWindowDataPort = 0xFD74;
constexpr uint8_t kWindowLanWake = 0xEE;
// Used by Variable when an entry gives no "attributes": 0x7 is the sum of the three bits 1, 2 and
// 4.
constexpr uint32_t kDefaultVariableAttributes = 0x7; // non-volatile, boot service, runtime

// ---- Reading: every value knows its path in the file, so any problem names the field.

class Value;

// Reads one JSON object and remembers which keys were asked for, so that Done can tell known
// fields from unknown ones. A copy has its own record from then on: a helper that reads fields for
// its caller, as PciConfig does, must take the Object by reference or the caller's Done refuses
// those fields.
class Object {
public:
  // Throws when the value is not a JSON object, so the other methods can rely on having one.
  Object(const json& value, std::string path, std::string source);
  // A field that must be there / may be there.
  Value Need(const std::string& key);
  // Asking is what makes a key known, even when the field is absent. A field set to null counts as
  // present and then fails in whichever typed reader is used on it.
  std::optional<Value> Get(const std::string& key);
  // Does not mark the key as asked for: a field only tested here is still unknown to Done.
  bool Has(const std::string& key) const { return value_.contains(key); }
  // Refuses every field nobody asked for: a misspelt knob must not be silently ignored.
  void Done() const;
  // The [[noreturn]] lets Need end in a call to Fail without a return value after it.
  [[noreturn]] void Fail(const std::string& problem) const;

private:
  // A reference into the parsed document, not a copy: the document must stay alive and unchanged
  // while the handle is in use.
  const json& value_;
  std::string path_;
  std::string source_;
  std::set<std::string> asked_;
};

// One JSON value together with its path. Its type is checked only when a reader such as Number or
// Items is called, and a mismatch is reported against that path. Copies are cheap in JSON terms,
// as they refer to the same node.
class Value {
public:
  Value(const json& value, std::string path, std::string source)
      : value_(value), path_(std::move(path)), source_(std::move(source)) {}

  [[noreturn]] void Fail(const std::string& problem) const {
    throw BoardFileError(fmt::format("board file {}: {}: {}", source_, path_, problem));
  }

  // A number: a JSON integer, or a string in hexadecimal ("0x1C16") or decimal, up to max.
  uint64_t Number(uint64_t max) const {
    uint64_t n = 0;
    // The parser stores integers of zero and above as unsigned, and is_number_integer is true for
    // those as well. The unsigned test must therefore come first; what reaches the next branch is
    // negative. A number with a fraction, such as 31.0, matches neither and ends in the last
    // branch.
    if (value_.is_number_unsigned()) {
      n = value_.get<uint64_t>();
    } else if (value_.is_number_integer()) {
      Fail(fmt::format("{} is negative", value_.dump()));
    } else if (value_.is_string()) {
      const std::string text = value_.get<std::string>();
      const std::optional<uint64_t> parsed = ParseNumberText(text);
      if (!parsed) {
        Fail(fmt::format("\"{}\" is not a number (write 0x1F or 31)", text));
      }
      n = *parsed;
    } else {
      Fail(fmt::format("expected a number, found {}", value_.dump()));
    }
    // This check is what makes the narrowing casts in U8, U16 and U32 lossless: U8 passes 0xFF as
    // max, so 0x100 is refused here and not cut down to 0.
    if (n > max) {
      Fail(fmt::format("0x{:X} is out of range (at most 0x{:X})", n, max));
    }
    return n;
  }
  uint8_t U8() const { return static_cast<uint8_t>(Number(0xFF)); }
  uint16_t U16() const { return static_cast<uint16_t>(Number(0xFFFF)); }
  uint32_t U32() const { return static_cast<uint32_t>(Number(0xFFFFFFFF)); }
  uint64_t U64() const { return Number(UINT64_MAX); }
  // A count of repetitions where -1 means forever.
  int Times() const {
    // -1 has to be picked out before Number, which refuses negative integers; -2 falls through and
    // is refused there.
    if (value_.is_number_integer() && value_.get<int64_t>() == -1) {
      return -1;
    }
    // The limit of a million keeps the result well inside an int.
    return static_cast<int>(Number(1'000'000));
  }
  bool Bool() const {
    if (!value_.is_boolean()) {
      Fail(fmt::format("expected true or false, found {}", value_.dump()));
    }
    return value_.get<bool>();
  }
  std::string String() const {
    if (!value_.is_string()) {
      Fail(fmt::format("expected a string, found {}", value_.dump()));
    }
    return value_.get<std::string>();
  }
  Object AsObject() const { return Object(value_, path_, source_); }
  // Gives each element its own indexed path, so the third entry of pci.root_ports reports problems
  // as "pci.root_ports[2]". An empty list gives an empty vector, and the callers' loops then do
  // nothing.
  std::vector<Value> Items() const {
    if (!value_.is_array()) {
      Fail(fmt::format("expected a list [...], found {}", value_.dump()));
    }
    std::vector<Value> items;
    for (size_t i = 0; i < value_.size(); ++i) {
      items.emplace_back(value_[i], fmt::format("{}[{}]", path_, i), source_);
    }
    return items;
  }
  const std::string& Path() const { return path_; }

private:
  const json& value_;
  std::string path_;
  std::string source_;
};

// The path and source are stored before the type is checked, because Fail needs both for its
// message.
Object::Object(const json& value, std::string path, std::string source)
    : value_(value), path_(std::move(path)), source_(std::move(source)) {
  if (!value_.is_object()) {
    // The doubled braces are fmt's escape for single ones; the message reads "expected an object
    // {...}".
    Fail(fmt::format("expected an object {{...}}, found {}", value_.dump()));
  }
}

void Object::Fail(const std::string& problem) const {
  throw BoardFileError(fmt::format("board file {}: {}: {}", source_,
                                   path_.empty() ? "(top level)" : path_, problem));
}

// Goes through Get so that the key is recorded as asked for. A missing field has no Value of its
// own, so the failure is reported at the path of the enclosing object.
Value Object::Need(const std::string& key) {
  if (auto v = Get(key)) {
    return *v;
  }
  Fail(fmt::format("the field \"{}\" is missing", key));
}

std::optional<Value> Object::Get(const std::string& key) {
  asked_.insert(key);
  // The lookup below uses operator[] on a const json, which must not be given a key that does not
  // exist; this test has to stay in front of it.
  if (!value_.contains(key)) {
    return std::nullopt;
  }
  // The top level has an empty path, so its fields are named without a leading dot: "pci" first,
  // then "pci.lpc_bridge" one level down.
  return Value(value_[key], path_.empty() ? key : path_ + "." + key, source_);
}

// Call this after the last Get or Need on the object, since a key asked for later would be refused
// as unknown. It looks at this object's own keys only; nested objects need their own Done. The
// error names the offending field itself, which is why it is thrown here and not through Fail,
// whose path is the object's.
void Object::Done() const {
  for (const auto& [key, unused] : value_.items()) {
    // "note" holds free text anywhere: why a value is what it is.
    if (asked_.count(key) == 0 && key != "note") {
      throw BoardFileError(
          fmt::format("board file {}: {}: unknown field (misspelt, or not a knob of this object)",
                      source_, path_.empty() ? key : path_ + "." + key));
    }
  }
}

// ---- Building.

void StoreLittleEndian(uint8_t* at, unsigned width, uint64_t value) {
  // Shifting byte by byte gives the same layout on any host and asks no alignment of the target:
  // 0x1C16 with width 2 is stored as 16 1C. Bits above the width are dropped, so callers check the
  // range first.
  for (unsigned i = 0; i < width; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Holds what the section handlers share during one build: the board being filled, the name used in
// messages and the bus 0 locations in use. Handlers leave pointers to the devices they create in
// the Board, and later handlers find them there.
struct Builder {
  // Borrowed from the caller, which keeps ownership and must keep the board alive for the whole
  // build.
  Board& b;
  std::string source;
  // Every PCI location and port range taken so far, to refuse two devices in one place.
  std::set<std::pair<unsigned, unsigned>> bus0_taken;

  // Claims a device and function number on bus 0; insert reports false for a pair already in the
  // set. Devices behind a root port are not recorded here, as they do not sit on bus 0.
  void TakeBus0(const std::string& path, unsigned device, unsigned function) {
    if (!bus0_taken.insert({device, function}).second) {
      throw BoardFileError(fmt::format("board file {}: {}: 0:{}.{} is already taken by another "
                                       "device",
                                       source, path, device, function));
    }
  }

  // A list of register values: {"offset", "width" (1, 2 or 4; 4 when left out), "value"},
  // written straight into the registers (power-on values, not accesses).
  void Registers(const Value& list, unsigned size,
                 const std::function<void(unsigned, unsigned, uint32_t)>& set) {
    // Entries are checked and written one at a time in list order, so those before a bad entry
    // have already been passed to set when the exception leaves.
    for (const Value& item : list.Items()) {
      Object r = item.AsObject();
      const Value offset_field = r.Need("offset");
      // The largest offset is size - 1, so size must not be 0. The field is kept as a Value
      // because the alignment check below reports against it once the width is known.
      const auto offset = static_cast<unsigned>(offset_field.Number(size - 1));
      unsigned width = 4;
      if (auto w = r.Get("width")) {
        width = static_cast<unsigned>(w->Number(4));
        // Number(4) still lets 0 and 3 through. A width of 0 would also be a division by zero in
        // the alignment test below.
        if (width != 1 && width != 2 && width != 4) {
          w->Fail("a register is 1, 2 or 4 bytes wide");
        }
      }
      // Offset 0x0E is accepted with width 2 but refused with width 4, as 14 % 4 is 2. The second
      // half keeps the last byte of the register inside the block.
      if (offset % width != 0 || offset + width > size) {
        offset_field.Fail(fmt::format("a {}-byte register cannot start at 0x{:X}", width, offset));
      }
      // The largest value that fits the width: 0xFF for 1 byte, 0xFFFF for 2.
      const uint64_t max = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
      const auto value = static_cast<uint32_t>(r.Need("value").Number(max));
      // Comes before the write, so an entry with a misspelt field changes no register.
      r.Done();
      set(offset, width, value);
    }
  }

  // Reads the two fields shared by the PCI devices. The Object comes by reference so that "config"
  // and "present" are recorded in the caller's copy, whose Done follows. Callers that derive
  // registers from other fields do so before calling this, so the raw "config" entries are written
  // last.
  void PciConfig(Object& o, PciFunction& f) {
    if (auto config = o.Get("config")) {
      Registers(*config, ConfigSpace::kSize, [&f](unsigned offset, unsigned width, uint32_t value) {
        f.Config().Set(offset, width, value);
      });
    }
    if (auto present = o.Get("present")) {
      f.present = present->Bool();
    }
  }

  void HostBridge(Object o) {
    auto& host = b.AddDevice<PciFunction>("host bridge", o.Need("vendor_id").U16(),
                                          o.Need("device_id").U16());
    PciConfig(o, host);
    o.Done();
    TakeBus0("pci.host_bridge", 0, 0);
    b.hw.pci.Attach(0, 0, &host);
  }

  // Adds a port at device 28 of bus 0 under the given function number. The default name counts
  // from one: function 0 becomes "root port 1".
  void RootPort(const Value& item) {
    Object o = item.AsObject();
    const Value function_field = o.Need("function");
    const auto function = static_cast<unsigned>(function_field.Number(7));
    // Claimed before the device is created; a second entry with the same function stops here and
    // cannot replace the first one in b.root_ports.
    TakeBus0(function_field.Path(), 28, function);
    std::string name = fmt::format("root port {}", function + 1);
    if (auto n = o.Get("name")) {
      name = n->String();
    }
    auto& port = b.AddDevice<PchRootPort>(name, o.Need("device_id").U16());
    // The bus numbers the platform gave the port before the modules run: primary 0, the
    // secondary and subordinate bus as given.
    const Value bus_field = o.Need("bus");
    const auto bus = static_cast<uint32_t>(bus_field.Number(255));
    if (bus == 0) {
      bus_field.Fail("a root port's secondary bus cannot be bus 0");
    }
    // Offset 0x18 of a bridge holds the primary, secondary and subordinate bus numbers in its
    // three low bytes. Bus 5 gives 0x00050500: primary 0, secondary 5 and subordinate 5, so the
    // port covers exactly one bus.
    port.Config().Set(0x18, 4, bus << 16 | bus << 8);
    PciConfig(o, port);
    if (auto r = o.Get("root_pme_reasserts")) {
      port.root_pme_reasserts = r->Times();
    }
    o.Done();
    b.hw.pci.Attach(28, function, &port);
    // Indexed by function number, which is how Behind finds the port for the LAN controller and
    // the card reader, and how Build finds it to connect the wake event.
    b.root_ports[function] = &port;
  }

  // The root port a device sits behind, by its function number.
  PchRootPort& Behind(const Value& field) {
    // Accepts the same range, 0 to 7, as RootPort does for "function". The root ports must have
    // been built by the time this is called; until then the lookup finds nothing and the field is
    // refused.
    const auto function = static_cast<unsigned>(field.Number(7));
    if (b.root_ports[function] == nullptr) {
      field.Fail(fmt::format("there is no root port 0:28.{} in pci.root_ports", function));
    }
    return *b.root_ports[function];
  }

  // Creates the LAN controller, connects its PME signal to the root port it sits behind and
  // attaches it there. Build runs this after the root ports, which Behind needs, and before the
  // card reader, which checks whether its port is still free.
  void Lan(Object o) {
    const Value port_field = o.Need("root_port");
    PchRootPort& port = Behind(port_field);
    uint16_t device_id = LanController::kDefaultDeviceId;
    if (auto d = o.Get("device_id")) {
      device_id = d->U16();
    }
    b.lan = &b.AddDevice<LanController>("LAN", device_id);
    if (auto io = o.Get("io_base")) {
      const uint16_t base = io->U16();
      if (base % LanController::kIoBlockSize != 0) {
        io->Fail("the I/O block is 256 bytes and must start on a 256-byte boundary");
      }
      // Bit 0 of a PCI base address register marks I/O space, so base 0x3000 is stored as 0x3001.
      // The boundary check above guarantees that the bit is clear in the base itself.
      b.lan->Config().Set(LanController::kIoBar, 4, base | 0x1u);
    }
    PciConfig(o, *b.lan);
    if (auto r = o.Get("pme_reasserts")) {
      b.lan->Pm().pme_reasserts = r->Times();
    }
    o.Done();
    // The callback is kept in the device and runs after this function has returned, so it captures
    // the port's address by value.
    PchRootPort* rp = &port;
    b.lan->Pm().pme_signal = [rp] { rp->ReceivePme(0, 0); };
    port.AttachBehind(0, 0, b.lan);
    b.lan_root_port = &port;
  }

  void CardReader(Object o) {
    PchRootPort& port = Behind(o.Need("root_port"));
    // Lan attaches its controller at 0, 0 too, so this refuses a file that puts both devices
    // behind one port. It relies on Lan having run first.
    if (port.ChildAt(0, 0) != nullptr) {
      o.Fail("the root port already has a device behind it");
    }
    b.card_reader_fn0 = &b.AddDevice<CardReaderFunction>("card reader fn0", 0);
    // The second function is constructed with a pointer to the first, so fn0 has to exist already.
    b.card_reader_fn1 = &b.AddDevice<CardReaderFunction>("card reader fn1", 1, b.card_reader_fn0);
    if (auto fn0 = o.Get("fn0")) {
      // A named Object is needed because PciConfig takes a non-const reference, to which the
      // temporary from AsObject cannot bind.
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
    port.AttachBehind(0, 0, b.card_reader_fn0);
    port.AttachBehind(0, 1, b.card_reader_fn1);
  }

  // The "rcba" value goes to the bridge only; where the configuration block is mapped comes from
  // "base" in ChipsetConfig.
  void Lpc(Object o) {
    b.lpc =
        &b.AddDevice<PchLpcBridge>("LPC bridge", o.Need("device_id").U16(), o.Need("rcba").U32());
    PciConfig(o, *b.lpc);
    o.Done();
    TakeBus0("pci.lpc_bridge", 31, 0);
    b.hw.pci.Attach(31, 0, b.lpc);
  }

  void ChipsetConfig(Object o) {
    b.rcba = &b.AddDevice<ChipsetConfigBlock>(b.hw.pci, o.Need("function_disable").U32());
    const Value base_field = o.Need("base");
    // The largest base accepted is 0xFFFFC000 for the 16 KiB block, which then ends exactly at
    // 0xFFFFFFFF. Being in range is not enough: the check below also wants a multiple of the block
    // size.
    const uint64_t base = base_field.Number(0xFFFFFFFF - ChipsetConfigBlock::kSize + 1);
    if (base % ChipsetConfigBlock::kSize != 0) {
      base_field.Fail("the block is 16 KiB and must start on a 16 KiB boundary");
    }
    o.Done();
    b.hw.mmio.Map(base, ChipsetConfigBlock::kSize, b.rcba);
  }

  void Gpio(Object o) {
    const Value base_field = o.Need("base");
    const uint16_t base = base_field.U16();
    // With 128 bytes the highest base is 0xFF80, covering 0xFF80 to 0xFFFF. The check also keeps
    // the end port computed for the mapping below within 16 bits.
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

  void AcpiPm(Object o) {
    // The block's base is fixed by where the PM timer sits; the file may state it.
    if (auto base = o.Get("base"); base && base->U16() != kAcpiPmBaseWithTimer) {
      base->Fail(fmt::format("this board's PM block sits at 0x{:X}, around PM1_TMR at 0x{:X}",
                             kAcpiPmBaseWithTimer, kPmTimerPort));
    }
    // Added even when the file leaves "base" out; a stated base only confirms the fixed one and
    // never moves the block.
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
    // The block is mapped in two pieces, with inclusive ends, that leave out the four ports
    // starting at kPmTimerPort. One range over the whole block would claim the timer's ports as
    // well.
    b.hw.ports.Map(base, base + AcpiPmBlock::kTimer - 1, b.acpi);
    b.hw.ports.Map(base + AcpiPmBlock::kTimer + 4, base + AcpiPmBlock::kSize - 1, b.acpi);
  }

  // Adjusts the timer that is already part of b.hw, so no device is added and no port mapped.
  // Fields left out keep the timer's own settings.
  void PmTimer(Object o) {
    if (auto start = o.Get("start")) {
      b.hw.pm_timer.SetStartCount(start->U32());
    }
    if (auto extended = o.Get("extended")) {
      b.hw.pm_timer.SetExtended(extended->Bool());
    }
    o.Done();
  }

  void Window(Object o) {
    b.window = &b.AddDevice<IndexDataWindow>(kWindowIndexPort, kWindowDataPort);
    // The register the LAN manager drives, named for the trace whatever the file says of it.
    b.window->SetName(kWindowLanWake, "LAN_WAKE");
    if (auto regs = o.Get("registers")) {
      // Only "index" is required. Name, value and write mask are applied independently, so an
      // entry can name a register without setting it.
      for (const Value& item : regs->Items()) {
        Object r = item.AsObject();
        const uint8_t index = r.Need("index").U8();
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
    b.hw.ports.Map(kWindowIndexPort, kWindowIndexPort, b.window);
    b.hw.ports.Map(kWindowDataPort, kWindowDataPort, b.window);
  }

  // Only "present" is required; the other fields overwrite the battery's settings when given and
  // otherwise leave them as they are.
  void Battery(const Value& item, EmbeddedController::Battery& battery) {
    Object o = item.AsObject();
    battery.present = o.Need("present").Bool();
    if (auto id = o.Get("identification")) {
      battery.identification = id->String();
    }
    if (auto block = o.Get("block")) {
      std::vector<uint8_t> bytes;
      for (const Value& byte : block->Items()) {
        bytes.push_back(byte.U8());
      }
      // Assigned only after the whole list has been read, so a bad byte leaves the battery's block
      // as it was.
      battery.block = std::move(bytes);
    }
    if (auto marker = o.Get("marker")) {
      battery.marker = marker->U8();
    }
    if (auto known = o.Get("known_from_us")) {
      battery.known_from_us = known->U64();
    }
    o.Done();
  }

  void Ec(Object o) {
    // The EC's window registers (battery presence and markers) need the window.
    b.ec = &b.AddDevice<EmbeddedController>(b.clock, b.window);
    EmbeddedController& ec = *b.ec;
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
      // Checked before the loop below, which uses the position in the list as the index into
      // ec.batteries: the first entry is battery 1 at index 0.
      if (items.size() > 2) {
        v->Fail("the EC serves batteries 1 and 2 only");
      }
      for (size_t i = 0; i < items.size(); ++i) {
        Battery(items[i], ec.batteries[i]);
      }
    }
    if (auto v = o.Get("accept_us")) {
      ec.accept_us = v->U64();
    }
    if (auto v = o.Get("answer_us")) {
      ec.answer_us = v->U64();
    }
    if (auto v = o.Get("mailbox_us")) {
      ec.mailbox_us = v->U64();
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
    if (auto v = o.Get("dead")) {
      // The knob is the inverse of the field: "dead": true sets responding to false.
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
    b.hw.ports.Map(EmbeddedController::kDataPort, EmbeddedController::kDataPort, b.ec);
    b.hw.ports.Map(EmbeddedController::kStatusCommandPort, EmbeddedController::kStatusCommandPort,
                   b.ec);
  }

  void Kbc(Object o) {
    b.kbc = &b.AddDevice<KeyboardController>(b.clock);
    if (auto v = o.Get("input_delay_us")) {
      // The file gives microseconds and the device wants nanoseconds. The upper limit of
      // 1,000,000,000 makes the largest product 10^12, far from overflowing the 64-bit
      // multiplication.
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

  void SmiCommandPort(Object o) {
    // The port has no knobs, so Done is called at once: an empty object in the file is enough to
    // add it, and any field but "note" is refused.
    o.Done();
    b.smi_port = &b.AddDevice<SmiPort>(b.trace, b.clock);
    b.hw.ports.Map(SmiPort::kPort, SmiPort::kPort, b.smi_port);
  }

  EFI_GUID GuidOf(const Value& field) {
    const std::string text = field.String();
    if (auto guid = GuidByName(text)) {
      return *guid;
    }
    field.Fail(fmt::format("\"{}\" is neither a known GUID name nor a GUID in registry form "
                           "(XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)",
                           text));
  }

  // Works out the GUID, the attributes and the contents of one variable and stores it only after
  // the whole entry has been checked. The contents come from "text", or from "size" as zeros, and
  // the "bytes" entries are then written over them.
  void Variable(const Value& item) {
    Object o = item.AsObject();
    const Value name_field = o.Need("name");
    const std::string name = name_field.String();
    if (name.empty()) {
      name_field.Fail("a variable needs a name");
    }
    std::optional<EFI_GUID> guid;
    if (auto g = o.Get("guid")) {
      guid = GuidOf(*g);
    } else {
      // Without a "guid" the name alone must identify the variable, which works only for names in
      // the SetupChannelGuid table. Both branches either set guid or throw, so it can be
      // dereferenced below.
      guid = SetupChannelGuid(name);
      if (!guid) {
        o.Fail(fmt::format("\"{}\" is not a setup channel: give its \"guid\"", name));
      }
    }
    uint32_t attributes = kDefaultVariableAttributes;
    if (auto a = o.Get("attributes")) {
      attributes = a->U32();
    }
    std::vector<uint8_t> data;
    const auto text = o.Get("text");
    if (text) {
      // ASCII text with its terminating zero, as "PlatformLang" holds it.
      const std::string t = text->String();
      data.assign(t.begin(), t.end());
      // "en-US" becomes 6 bytes. An empty text still gives one zero byte, so it passes the check
      // for empty contents further down.
      data.push_back(0);
    }
    if (auto size = o.Get("size")) {
      if (text) {
        size->Fail("give either \"text\" or \"size\" and \"bytes\"");
      }
      // The limit of 0x10000 bytes matches the largest offset accepted for "bytes", 0xFFFF.
      const auto n = static_cast<size_t>(size->Number(0x10000));
      if (n == 0) {
        size->Fail("a variable of 0 bytes does not exist: leave the variable out");
      }
      // Bytes that no "bytes" entry names stay 0.
      data.assign(n, 0);
    }
    if (auto bytes = o.Get("bytes")) {
      for (const Value& entry : bytes->Items()) {
        Object e = entry.AsObject();
        const Value offset_field = e.Need("offset");
        const auto offset = static_cast<size_t>(offset_field.Number(0xFFFF));
        const uint8_t value = e.Need("value").U8();
        e.Done();
        // Entries cannot enlarge the variable. With neither "text" nor "size" the data is still
        // empty, so even offset 0 is refused here.
        if (offset >= data.size()) {
          offset_field.Fail(
              fmt::format("offset 0x{:X} is past the variable's {} bytes", offset, data.size()));
        }
        data[offset] = value;
      }
    }
    o.Done();
    if (data.empty()) {
      o.Fail("a variable needs \"text\" or \"size\"");
    }
    const std::u16string wide = Utf8ToWide(name);
    // The lookup uses name and GUID together, so the same name under a different GUID is a
    // different variable and not a duplicate.
    if (b.core.Variables().Find(wide, *guid) != nullptr) {
      name_field.Fail(fmt::format("\"{}\" is given twice", name));
    }
    b.core.Variables().Put(wide, *guid, attributes, std::move(data));
  }

  // Maps a well-known variable name to its vendor GUID. The match is exact and case-sensitive;
  // other names give nullopt, and Variable then asks for a "guid". The table is built once, on the
  // first call.
  static std::optional<EFI_GUID> SetupChannelGuid(const std::string& name) {
    static const std::map<std::string, EFI_GUID> channels = {
        {"Setup", SETUP_VARIABLE_GUID},
        {"System", SYSTEM_VARIABLE_GUID},
        {"PbaStatusVar", PBA_STATUS_VARIABLE_GUID},
        {"PlatformLang", EFI_GLOBAL_VARIABLE_GUID},
        {"PurgelockVar", PURGELOCK_VARIABLE_GUID},
        {"AmtSetup", AMT_SETUP_VARIABLE_GUID},
        {"AtSetup", AT_SETUP_VARIABLE_GUID},
        {"PchProtocolSetupVar", PCH_PROTOCOL_SETUP_VARIABLE_GUID},
        {"PchPpiSetupVar", PCH_PPI_SETUP_VARIABLE_GUID},
        {"SaPpiSetupVar", SA_PPI_SETUP_VARIABLE_GUID},
        {"SaProtocolSetupVar", SA_PROTOCOL_SETUP_VARIABLE_GUID},
        {"CpuProtocolSetupVar", CPU_PROTOCOL_SETUP_VARIABLE_GUID},
        {"CpuPpiSetupVar", CPU_PPI_SETUP_VARIABLE_GUID},
        {"SecureBootOption", SECURE_BOOT_OPTION_VARIABLE_GUID},
    };
    const auto it = channels.find(name);
    return it == channels.end() ? std::nullopt : std::optional<EFI_GUID>(it->second);
  }

  // The board data areas: named fields, and raw bytes by area and offset.
  void BoardData(Object o) {
    for (const BoardDataField& f : kBoardDataFields) {
      // Asking for each name in the table is also what makes it known to Done, so a new row in
      // kBoardDataFields becomes a valid field without a change here.
      if (auto v = o.Get(f.name)) {
        const uint64_t max = f.width == 4 ? 0xFFFFFFFFull : (1ull << (8 * f.width)) - 1;
        StoreLittleEndian(b.BoardDataArea(f.area) + f.offset, f.width, v->Number(max));
      }
    }
    // Runs after the named fields, so raw values win where both cover the same bytes. The keys are
    // "area0" to "area2", and entries follow the rules of Registers, including the default width
    // of 4.
    for (unsigned area = 0; area < 3; ++area) {
      if (auto raw = o.Get(fmt::format("area{}", area))) {
        Registers(*raw, Board::kBoardDataAreaSize,
                  [this, area](unsigned offset, unsigned width, uint32_t value) {
                    StoreLittleEndian(b.BoardDataArea(area) + offset, width, value);
                  });
      }
    }
    o.Done();
  }

  void BoardQuery(const Value& list) {
    for (const Value& item : list.Items()) {
      Object o = item.AsObject();
      const uint16_t tag = o.Need("tag").U16();
      BoardQueryProducer::Answer answer;
      answer.result = o.Need("result").U64();
      if (auto output = o.Get("output")) {
        answer.output = output->U64();
      }
      o.Done();
      // The producer is only filled here, not created: unlike the devices, it is expected to be on
      // the board already. The same holds for the byte store and the device ids below.
      b.board_query->SetAnswer(tag, answer);
    }
  }

  void ByteStore(const Value& list) {
    for (const Value& item : list.Items()) {
      Object o = item.AsObject();
      const uint32_t index = o.Need("item").U32();
      const uint8_t value = o.Need("value").U8();
      o.Done();
      b.byte_store->Set(index, value);
    }
  }

  void DeviceIds(const Value& list) {
    for (const Value& item : list.Items()) {
      Object o = item.AsObject();
      const uint8_t selector = o.Need("selector").U8();
      DeviceIdProducer::Ids ids;
      // The device the device-flag driver looks for is a build setting; "flagged_device"
      // answers with whatever pair this build was configured with.
      const auto flagged = o.Get("flagged_device");
      // "flagged_device": false counts the same as leaving it out: vendor and product are then
      // required.
      if (flagged && flagged->Bool()) {
        if (o.Has("vendor") || o.Has("product")) {
          flagged->Fail("give either \"flagged_device\": true or \"vendor\" and \"product\"");
        }
        ids = {DeviceFlagVendorId, DeviceFlagProductId};
      } else {
        ids.vendor = o.Need("vendor").U16();
        ids.product = o.Need("product").U16();
      }
      o.Done();
      b.device_id->SetDevice(selector, ids);
    }
  }

  void Missing(const Value& list) {
    // The accepted names come from the board itself, so the check and the list in the error
    // message cannot drift apart.
    const std::vector<std::string> known = b.MissableNames();
    for (const Value& item : list.Items()) {
      const std::string name = item.String();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        item.Fail(fmt::format("\"{}\" is not a board protocol or PPI (one of {})", name,
                              fmt::join(known, ", ")));
      }
      b.missing.insert(name);
    }
  }

  // Walks the top-level sections. The calls follow the dependencies between the devices and not
  // the order in the file, so a board file may list its sections in any order. A section that is
  // left out adds nothing.
  void Build(Object top) {
    if (auto name = top.Get("name")) {
      b.name = name->String();
    }
    if (auto description = top.Get("description")) {
      b.description = description->String();
    }
    if (auto ns = top.Get("port_access_ns")) {
      b.hw.port_access_ns = ns->Number(1'000'000);
    }

    // PCI I/O first: the fixed blocks mapped after it take their ports from it.
    if (auto io = top.Get("pci_io")) {
      Object o = io->AsObject();
      const uint16_t first = o.Need("first").U16();
      const uint16_t last = o.Need("last").U16();
      if (last < first) {
        o.Fail("\"last\" is below \"first\"");
      }
      o.Done();
      b.pci_io = &b.AddDevice<PciIoDecoder>(b.hw.pci);
      b.hw.ports.Map(first, last, b.pci_io);
    }

    // The ACPI PM block before the root ports: their PME events are its PCI Express wake status.
    if (auto acpi = top.Get("acpi_pm")) {
      AcpiPm(acpi->AsObject());
    }
    if (auto pci = top.Get("pci")) {
      Object o = pci->AsObject();
      if (auto host = o.Get("host_bridge")) {
        HostBridge(host->AsObject());
      }
      if (auto ports = o.Get("root_ports")) {
        for (const Value& item : ports->Items()) {
          RootPort(item);
        }
      }
      if (auto lpc = o.Get("lpc_bridge")) {
        Lpc(lpc->AsObject());
      }
      o.Done();
    }
    // Needs the ACPI block and the root ports, so it follows both. Functions without a port are
    // null and skipped, and without "acpi_pm" the ports get no wake event from here. The pointer
    // is captured by value because the callback outlives the loop.
    for (PchRootPort* port : b.root_ports) {
      if (port != nullptr && b.acpi != nullptr) {
        AcpiPmBlock* acpi = b.acpi;
        port->wake_event = [acpi] { acpi->AssertGpe0(AcpiPmBlock::kGpe0PciExpress); };
      }
    }
    if (auto lan = top.Get("lan")) {
      Lan(lan->AsObject());
    }
    if (auto reader = top.Get("card_reader")) {
      CardReader(reader->AsObject());
    }
    if (auto cc = top.Get("chipset_config")) {
      ChipsetConfig(cc->AsObject());
    }
    if (auto gpio = top.Get("gpio")) {
      Gpio(gpio->AsObject());
    }
    if (auto timer = top.Get("pm_timer")) {
      PmTimer(timer->AsObject());
    }
    if (auto window = top.Get("ec_window")) {
      Window(window->AsObject());
    }
    if (auto ec = top.Get("ec")) {
      Ec(ec->AsObject());
    }
    if (auto kbc = top.Get("keyboard_controller")) {
      Kbc(kbc->AsObject());
    }
    if (auto smi = top.Get("smi_command_port")) {
      SmiCommandPort(smi->AsObject());
    }
    if (auto variables = top.Get("variables")) {
      for (const Value& item : variables->Items()) {
        Variable(item);
      }
    }
    if (auto data = top.Get("board_data")) {
      BoardData(data->AsObject());
    }
    if (auto query = top.Get("board_query")) {
      BoardQuery(*query);
    }
    if (auto store = top.Get("byte_store")) {
      ByteStore(*store);
    }
    if (auto ids = top.Get("device_ids")) {
      DeviceIds(*ids);
    }
    if (auto index = top.Get("board_index")) {
      b.SetBoardIndex(index->U32());
    }
    if (auto missing = top.Get("missing")) {
      Missing(*missing);
    }
    // Stands after the last top-level Get; a section read below this point would be refused as
    // unknown.
    top.Done();

    // Installing comes last, when the sections, "missing" among them, have been read and the file
    // has been accepted as a whole.
    b.InstallBoardPpis();
    b.InstallBoardProtocols();
  }
};

} // namespace

// The source is only a label for error messages; nothing is opened or read by that name. If
// building fails, the exception leaves through the unique_ptr, so the caller never gets a
// half-built board.
std::unique_ptr<Board> MakeBoardFromJson(const std::string& text, const std::string& source) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    // The library's message carries the line and column after its own tag.
    std::string what = e.what();
    // The library's messages begin with a tag such as "[json.exception.parse_error.101] ". The
    // text after the first "] " is kept, or the whole message if there is no such tag.
    const auto tag_end = what.find("] ");
    throw BoardFileError(
        fmt::format("board file {}: not valid JSON: {}", source,
                    tag_end == std::string::npos ? what : what.substr(tag_end + 2)));
  }
  auto board = std::make_unique<Board>();
  Builder builder{*board, source, {}};
  // The empty path marks the top level. The document is a local of this function and outlives the
  // handles, which are used only during this call.
  builder.Build(Object(document, "", source));
  return board;
}

} // namespace sim
