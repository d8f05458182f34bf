#include "board/board.h"

namespace sim {
namespace {

constexpr uint16_t kIntel = 0x8086;

// Bus numbers the platform assigned the root ports before the modules run.
void AssignBuses(PciBridge& port, uint8_t bus) {
  port.Config().Set(0x18, 4, static_cast<uint32_t>(bus) << 16 | static_cast<uint32_t>(bus) << 8);
}

} // namespace

std::unique_ptr<Board> MakeDefaultBoard() {
  auto board = std::make_unique<Board>();
  Board& b = *board;

  auto& host = b.AddDevice<PciFunction>("host bridge", kIntel, 0x0104);
  b.hw.pci.Attach(0, 0, &host);

  auto& rp0 = b.AddDevice<PciBridge>("root port 1", kIntel, 0x1C10);
  AssignBuses(rp0, 1);
  b.hw.pci.Attach(28, 0, &rp0);

  auto& rp3 = b.AddDevice<PciBridge>("root port 4", kIntel, 0x1C16);
  AssignBuses(rp3, 2);
  b.hw.pci.Attach(28, 3, &rp3);
  auto& lan = b.AddDevice<PciFunction>("LAN", kIntel, 0x10EA);
  rp3.AttachBehind(0, 0, &lan);

  auto& rp6 = b.AddDevice<PciBridge>("root port 7", kIntel, 0x1C1C);
  AssignBuses(rp6, 3);
  b.hw.pci.Attach(28, 6, &rp6);
  auto& reader0 = b.AddDevice<PciFunction>("card reader fn0", 0x1217, 0x8134);
  auto& reader1 = b.AddDevice<PciFunction>("card reader fn1", 0x1217, 0x8134);
  rp6.AttachBehind(0, 0, &reader0);
  rp6.AttachBehind(0, 1, &reader1);

  auto& lpc = b.AddDevice<PciFunction>("LPC bridge", kIntel, 0x1C4F);
  // Chipset configuration base (RCBA) with its enable bit.
  lpc.Config().Set(0xF0, 4, 0xFED1C001);
  b.hw.pci.Attach(31, 0, &lpc);

  b.InstallBoardProtocols();
  return board;
}

} // namespace sim
