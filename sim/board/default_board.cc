#include "board/board.h"

#include <vector>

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
constexpr uint32_t kNvBsRt = 0x7; // non-volatile, boot-service and runtime access

constexpr uint16_t kLanIoBase = 0x2000;
// I/O base and limit bytes hold address bits 15:12: the window 0x2000-0x2FFF.
constexpr uint16_t kLanRootPortIoWindow = 0x2020;
constexpr uint16_t kCommandIoMemoryBusMaster = 0x0007;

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

  PchRootPort& rp6 = *b.root_ports[6];
  auto& reader0 = b.AddDevice<PciFunction>("card reader fn0", 0x1217, 0x8134);
  auto& reader1 = b.AddDevice<PciFunction>("card reader fn1", 0x1217, 0x8134);
  rp6.AttachBehind(0, 0, &reader0);
  rp6.AttachBehind(0, 1, &reader1);

  // The LPC bridge with the chipset configuration base (RCBA) and its enable bit.
  b.lpc = &b.AddDevice<PchLpcBridge>("LPC bridge", 0x1C4F, 0xFED1C001);
  b.hw.pci.Attach(31, 0, b.lpc);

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

  // Setup: the LAN enabled (item 27 at 0xFF = 0), wake from S5 on (item 53 at 0xE5), the board
  // wake armed at the end of an armed sleep entry (items 54 at 0xE2 and 38 at 0xE4 clear).
  std::vector<uint8_t> setup(kSetupSize);
  setup[kSetupWakeFromS5] = 1;
  b.core.Variables().Put(u"Setup", SETUP_VARIABLE_GUID, kNvBsRt, setup);
  const char lang[] = "en-US";
  b.core.Variables().Put(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, kNvBsRt,
                         std::vector<uint8_t>(lang, lang + sizeof(lang)));

  b.InstallBoardProtocols();
  return board;
}

} // namespace sim
