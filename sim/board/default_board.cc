#include "board/board.h"

#include <vector>

#include "board/board_settings.h"
#include "board/setup_variable.h"

namespace sim {
namespace {

constexpr uint16_t kIntel = 0x8086;

// The board's I/O map. The chipset decodes its fixed blocks below 0x2000 and the EC window;
// everything from 0x2000 up that they do not take is PCI I/O, assigned to the root ports in
// 4 KiB windows (the LAN controller's block in 0:28.3's window at 0x2000-0x2FFF).
constexpr uint16_t kPciIoFirst = 0x2000;
constexpr uint16_t kPciIoLast = 0xFFFF;
constexpr uint16_t kGpioBase = 0x0800;
constexpr uint16_t kAcpiPmBase = 0x1800;
constexpr uint16_t kWindowIndexPort = 0xFD70;
constexpr uint16_t kWindowDataPort = 0xFD74;
constexpr uint8_t kWindowLanWake = 0xEE;

constexpr size_t kSetupSize = 301;
constexpr size_t kSetupWakeFromS5 = 0xE5;
constexpr size_t kSetupKbcConfigAllowed = 0x116;     // 0 withholds the keyboard configuration
constexpr size_t kSetupDeviceIndicationsOff = 0x11B; // 0 lets the device flag mark board data
constexpr uint32_t kNvBsRt = 0x7; // non-volatile, boot-service and runtime access

constexpr uint16_t kLanIoBase = 0x2000;
// I/O base and limit bytes hold address bits 15:12: the window 0x2000-0x2FFF.
constexpr uint16_t kLanRootPortIoWindow = 0x2020;
constexpr uint16_t kCommandIoMemoryBusMaster = 0x0007;
constexpr uint16_t kCommandMemoryBusMaster = 0x0006;

// Memory base and limit words hold address bits 31:20: the window 0xF7E00000-0xF7FFFFFF.
constexpr uint32_t kCardReaderRootPortMemoryWindow = 0xF7F0F7E0;
constexpr uint64_t kRcbaBase = 0xFED1C000;
// Root ports 2, 3, 5, 6 and 8 (0:28.1, .2, .4, .5, .7) have nothing attached.
constexpr uint32_t kFunctionDisableReset = 0x00B60000;

// Bus numbers the platform assigned the root ports before the modules run.
void AssignBuses(PciBridge& port, uint8_t bus) {
  port.Config().Set(0x18, 4, static_cast<uint32_t>(bus) << 16 | static_cast<uint32_t>(bus) << 8);
}

} // namespace

std::unique_ptr<Board> MakeDefaultBoard() {
  auto board = std::make_unique<Board>();
  Board& b = *board;

  // PCI I/O first: the fixed blocks mapped after it take their ports from it.
  b.pci_io = &b.AddDevice<PciIoDecoder>(b.hw.pci);
  b.hw.ports.Map(kPciIoFirst, kPciIoLast, b.pci_io);

  auto& host = b.AddDevice<PciFunction>("host bridge", kIntel, 0x0104);
  b.hw.pci.Attach(0, 0, &host);

  // The ACPI PM block, around the PM timer at +0x08 that the hardware maps itself. A root
  // port's PME event is the chipset's PCI Express wake status.
  b.acpi = &b.AddDevice<AcpiPmBlock>(kAcpiPmBase);
  b.hw.ports.Map(kAcpiPmBase, kAcpiPmBase + AcpiPmBlock::kTimer - 1, b.acpi);
  b.hw.ports.Map(kAcpiPmBase + AcpiPmBlock::kTimer + 4, kAcpiPmBase + AcpiPmBlock::kSize - 1,
                 b.acpi);

  // PCH root ports: functions 0, 3 and 6 of device 28; the others are not there (all ones).
  const struct {
    unsigned function;
    const char* name;
    uint16_t device_id;
    uint8_t bus;
  } ports[] = {
      {0, "root port 1", 0x1C10, 1},
      {3, "root port 4", 0x1C16, 2},
      {6, "root port 7", 0x1C1C, 3},
  };
  for (const auto& p : ports) {
    auto& port = b.AddDevice<PchRootPort>(p.name, p.device_id);
    AssignBuses(port, p.bus);
    AcpiPmBlock* acpi = b.acpi;
    port.wake_event = [acpi] { acpi->AssertGpe0(AcpiPmBlock::kGpe0PciExpress); };
    b.hw.pci.Attach(28, p.function, &port);
    b.root_ports[p.function] = &port;
  }

  // The LAN controller behind 0:28.3, its I/O block at 0x2000 in the port's I/O window.
  PchRootPort& rp3 = *b.root_ports[3];
  rp3.Config().Set(0x1C, 2, kLanRootPortIoWindow);
  rp3.Config().Set(0x04, 2, kCommandIoMemoryBusMaster);
  b.lan_root_port = &rp3;
  b.lan = &b.AddDevice<LanController>("LAN");
  b.lan->Config().Set(LanController::kIoBar, 4, kLanIoBase | 0x1);
  b.lan->Config().Set(0x04, 2, kCommandIoMemoryBusMaster);
  b.lan->Pm().pme_signal = [&rp3] { rp3.ReceivePme(0, 0); };
  rp3.AttachBehind(0, 0, b.lan);

  // The card reader's two functions behind 0:28.6, the port forwarding the memory window the
  // platform gave the controller. The board data asks for the card reader on.
  PchRootPort& rp6 = *b.root_ports[6];
  rp6.Config().Set(0x04, 2, kCommandMemoryBusMaster);
  rp6.Config().Set(0x20, 4, kCardReaderRootPortMemoryWindow);
  b.card_reader_fn0 = &b.AddDevice<CardReaderFunction>("card reader fn0", 0);
  b.card_reader_fn1 = &b.AddDevice<CardReaderFunction>("card reader fn1", 1, b.card_reader_fn0);
  rp6.AttachBehind(0, 0, b.card_reader_fn0);
  rp6.AttachBehind(0, 1, b.card_reader_fn1);
  b.BoardDataArea(0)[offsetof(BOARD_DATA_AREA0, CardReaderEnable)] = 1;

  // The LPC bridge with the chipset configuration base (RCBA) and its enable bit.
  b.lpc = &b.AddDevice<PchLpcBridge>("LPC bridge", 0x1C4F, 0xFED1C001);
  b.hw.pci.Attach(31, 0, b.lpc);
  // The chipset configuration registers at that base, the ports with nothing attached switched
  // off in the function-disable register.
  b.rcba = &b.AddDevice<ChipsetConfigBlock>(b.hw.pci, kFunctionDisableReset);
  b.hw.mmio.Map(kRcbaBase, ChipsetConfigBlock::kSize, b.rcba);

  // GPIO: the LAN wake pin (bit 13) selected as a GPIO input at power-on.
  b.gpio = &b.AddDevice<GpioBlock>(kGpioBase);
  b.gpio->Set(0x34, 0x00012000);
  b.gpio->Set(0x38, 0x00042000);
  b.gpio->Set(0x64, 0x00000010);
  b.hw.ports.Map(kGpioBase, kGpioBase + GpioBlock::kSize - 1, b.gpio);

  // The EC's register file keeps its contents across resets: the LAN wake line (bit 5 of 0xEE)
  // is still armed from the last boot.
  b.window = &b.AddDevice<IndexDataWindow>(kWindowIndexPort, kWindowDataPort);
  b.window->SetName(kWindowLanWake, "LAN_WAKE");
  b.window->Set(kWindowLanWake, 0x61);
  b.hw.ports.Map(kWindowIndexPort, kWindowIndexPort, b.window);
  b.hw.ports.Map(kWindowDataPort, kWindowDataPort, b.window);

  // The EC on 0x62/0x66: revision 3, answering each byte within a microsecond and each mailbox
  // request within 1 ms. Battery 1 is present and carries the reference identification (its
  // marker says the same for the older-EC path); battery 2 is absent. The board answers the
  // battery gate (BOARD_QUERY tag 0x5555) with 1: the first battery query scans.
  b.ec = &b.AddDevice<EmbeddedController>(b.clock, b.window);
  b.ec->revision = 3;
  b.ec->batteries[0] = {.present = true, .identification = "CP999999-01", .marker = 0xF0};
  b.hw.ports.Map(EmbeddedController::kDataPort, EmbeddedController::kDataPort, b.ec);
  b.hw.ports.Map(EmbeddedController::kStatusCommandPort, EmbeddedController::kStatusCommandPort,
                 b.ec);
  b.board_query->SetAnswer(BOARD_QUERY_TAG_BATTERY_GATE, {.result = 1, .output = 0});

  // Setup: the LAN enabled (item 27 at 0xFF = 0), wake from S5 on (item 53 at 0xE5), the board
  // wake armed at the end of an armed sleep entry (items 54 at 0xE2 and 38 at 0xE4 clear).
  std::vector<uint8_t> setup(kSetupSize);
  setup[kSetupWakeFromS5] = 1;
  setup[kSetupKbcConfigAllowed] = 1;
  setup[kSetupDeviceIndicationsOff] = 0;
  b.core.Variables().Put(u"Setup", SETUP_VARIABLE_GUID, kNvBsRt, setup);
  const char lang[] = "en-US";
  b.core.Variables().Put(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, kNvBsRt,
                         std::vector<uint8_t>(lang, lang + sizeof(lang)));

  // The keyboard controller takes 50 us to empty its input buffer; the software SMI command
  // port beside it.
  b.kbc = &b.AddDevice<KeyboardController>(b.clock);
  b.hw.ports.Map(KeyboardController::kDataPort, KeyboardController::kDataPort, b.kbc);
  b.hw.ports.Map(KeyboardController::kStatusCommandPort, KeyboardController::kStatusCommandPort,
                 b.kbc);
  b.smi_port = &b.AddDevice<SmiPort>(b.trace, b.clock);
  b.hw.ports.Map(SmiPort::kPort, SmiPort::kPort, b.smi_port);

  // The keyboard code: the board reports 0x0411 (configuration bit 0x20) while the board data
  // still records the marked code 0x412 of the last boot, and byte-store item 2 does not hold
  // its bit 0x40: the change is signalled with a software SMI.
  b.board_query->SetAnswer(BOARD_QUERY_TAG_KBC_CODE, {.result = 0, .output = 0x0411});
  b.BoardData()->BoardDataArea1->BoardCodeWord = 0xF412;
  b.byte_store->Set(2, 0x00);

  // The flagged device answers for selector 10; no flag is remembered yet (items 51 and 43).
  b.device_id->SetDevice(10, {DeviceFlagVendorId, DeviceFlagProductId});
  b.byte_store->Set(43, 0x00);
  b.byte_store->Set(51, 0x00);

  // PEI: the board reports index 3.
  b.SetBoardIndex(3);
  b.InstallBoardPpis();

  b.InstallBoardProtocols();
  return board;
}

} // namespace sim
