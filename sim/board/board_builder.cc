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
#include "sim/cpu/cpu.h"
#include "sim/hw/access_width.h"

namespace sim::boardfile {

void Builder::TakeBus0(const std::string& path, unsigned device, unsigned function) {
  if (!bus0_taken.insert({device, function}).second) {
    throw BoardFileError(fmt::format("board file {}: {}: 0:{}.{} is already taken by another "
                                     "device",
                                     source, path, device, function));
  }
}

namespace {

// Guest memory the simulator places at fixed addresses whatever the board: the arena, the real
// back-end's stacks, its thunk page with the sentinel page after it, and the flash the firmware
// volume is mapped into, up to 4 GiB. A device window there would be shadowed by that memory on
// one back-end and not the other.
struct FixedRange {
  const char* name;
  uint64_t first;
  uint64_t end; // one past the last byte
};
constexpr uint64_t kSentinelPageSize = 0x1000;
constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr FixedRange kFixedRanges[] = {
    {"the simulator's arena", Arena::kBase, Arena::kBase + Arena::kSize},
    {"the CPU stack region", Cpu::kStackRegion,
     Cpu::kStackRegion + uint64_t{Cpu::kMaxDepth} * Cpu::kStackStride},
    {"the thunk page", Cpu::kThunkBase, Cpu::kSentinelBase + kSentinelPageSize},
    {"the flash", FirmwareCore::kFlashBase, k4GiB},
};

} // namespace

void Builder::MapMmio(const Value& field, uint64_t base, uint64_t size, MmioDevice* device) {
  for (const FixedRange& r : kFixedRanges) {
    if (base < r.end && r.first < base + size) {
      field.Fail(fmt::format("the window 0x{:X}-0x{:X} overlaps {} at 0x{:X}-0x{:X}", base,
                             base + size - 1, r.name, r.first, r.end - 1));
    }
  }
  b.hw.mmio.Map(base, size, device);
}

void Builder::Registers(const Value& list, unsigned size,
                        const std::function<void(unsigned, unsigned, uint32_t)>& set) {
  for (const Value& item : list.Items()) {
    Object r = item.AsObject();
    const Value offset_field = r.Need("offset");
    const auto offset = static_cast<unsigned>(offset_field.Number(size - 1));
    unsigned width = 4;
    if (auto w = r.Get("width")) {
      width = static_cast<unsigned>(w->Number(4));
      if (width != 1 && width != 2 && width != 4) {
        w->Fail("a register is 1, 2 or 4 bytes wide");
      }
    }
    if (offset % width != 0 || offset + width > size) {
      offset_field.Fail(fmt::format("a {}-byte register cannot start at 0x{:X}", width, offset));
    }
    const auto value = static_cast<uint32_t>(r.Need("value").Number(AllOnes(width)));
    r.Done();
    set(offset, width, value);
  }
}

void Builder::PciConfig(Object& o, PciFunction& f) {
  if (auto config = o.Get("config")) {
    Registers(*config, ConfigSpace::kSize, [&f](unsigned offset, unsigned width, uint32_t value) {
      f.Config().Set(offset, width, value);
    });
  }
  if (auto present = o.Get("present")) {
    f.present = present->Bool();
  }
}

void Builder::HostBridge(Object o) {
  auto& host =
      b.AddDevice<PciFunction>("host bridge", o.Need("vendor_id").U16(), o.Need("device_id").U16());
  PciConfig(o, host);
  o.Done();
  TakeBus0("pci.host_bridge", 0, 0);
  b.hw.pci.Attach(0, 0, &host);
}

void Builder::RootPort(const Value& item) {
  Object o = item.AsObject();
  const Value function_field = o.Need("function");
  const auto function = static_cast<unsigned>(function_field.Number(7));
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
  port.Config().Set(PciHeader::kBusNumbers, 4, bus << 16 | bus << 8);
  PciConfig(o, port);
  if (auto r = o.Get("root_pme_reasserts")) {
    port.root_pme_reasserts = r->Times();
  }
  o.Done();
  b.hw.pci.Attach(28, function, &port);
  b.root_ports[function] = &port;
}

PchRootPort& Builder::Behind(const Value& field) {
  const auto function = static_cast<unsigned>(field.Number(7));
  if (b.root_ports[function] == nullptr) {
    field.Fail(fmt::format("there is no root port 0:28.{} in pci.root_ports", function));
  }
  return *b.root_ports[function];
}

void Builder::Build(Object top) {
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
  if (auto smram = top.Get("smram")) {
    Smram(smram->AsObject());
  }
  top.Done();

  b.InstallBoardPpis();
  b.InstallBoardProtocols();
}

} // namespace sim::boardfile

namespace sim {

struct BoardDescription::Document {
  boardfile::json json;
  std::string source;
};

BoardDescription::BoardDescription(std::unique_ptr<Document> document)
    : document_(std::move(document)) {}

BoardDescription::~BoardDescription() = default;

std::shared_ptr<const BoardDescription> BoardDescription::Parse(const std::string& text,
                                                                const std::string& source) {
  auto document = std::make_unique<Document>();
  document->source = source;
  // No board file nests deeper than a few levels; a limit keeps every recursive walk of the
  // document (reading it, quoting a value in a message, freeing it) shallow. The text is
  // measured before it is parsed, so that the parser builds no deeper document either. (The
  // library's parser with a callback per value, the other way to watch the depth, searches the
  // whole enclosing list at the end of every object in it: a list of n objects took n^2 steps.)
  static constexpr size_t kMaxDepth = 32;
  if (boardfile::NestingDepth(text) > kMaxDepth) {
    throw BoardFileError(fmt::format(
        "board file {}: nested deeper than {} levels (no board field needs more than a few)",
        source, kMaxDepth));
  }
  try {
    document->json = boardfile::json::parse(text);
  } catch (const boardfile::json::exception& e) {
    // A syntax error or a number no 64-bit value holds (1e400). The library's message carries
    // the line and column after its own tag.
    std::string what = e.what();
    const auto tag_end = what.find("] ");
    throw BoardFileError(
        fmt::format("board file {}: not valid JSON: {}", source,
                    Excerpt(tag_end == std::string::npos ? what : what.substr(tag_end + 2), 200)));
  }
  return std::shared_ptr<const BoardDescription>(new BoardDescription(std::move(document)));
}

std::shared_ptr<const BoardDescription> BoardDescription::FromJson(nlohmann::json document,
                                                                   const std::string& source) {
  auto parsed = std::make_unique<Document>();
  parsed->json = std::move(document);
  parsed->source = source;
  return std::shared_ptr<const BoardDescription>(new BoardDescription(std::move(parsed)));
}

std::unique_ptr<Board> BoardDescription::PowerOn() const {
  auto board = std::make_unique<Board>();
  boardfile::Builder builder{*board, document_->source, {}};
  builder.Build(boardfile::Object(document_->json, "", document_->source));
  board->built_from = shared_from_this();
  return board;
}

std::unique_ptr<Board> MakeBoardFromJson(const std::string& text, const std::string& source) {
  return BoardDescription::Parse(text, source)->PowerOn();
}

void ResetBoard(std::unique_ptr<Board>& board) {
  const std::shared_ptr<const BoardDescription> description = board->built_from;
  if (description == nullptr) {
    throw std::logic_error("the board was not built from a description");
  }
  const Backend backend = board->core.backend();
  const std::string directory =
      backend == Backend::kHost ? board->core.ImageDirectory() : board->core.FirmwareDirectory();
  board.reset(); // one board at a time
  board = description->PowerOn();
  if (backend == Backend::kHost) {
    board->core.SetImageDirectory(directory);
  } else {
    board->core.UseRealImages(directory);
  }
}

} // namespace sim
