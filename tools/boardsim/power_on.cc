/*
 * Describes the board as a list of text lines: PCI functions, fixed-function devices, placement
 * warnings, missing items and variables. Everything is read from the board's state at the moment
 * of the call, so the run calls it before it dispatches the first module; later the same code
 * would describe what the modules left. Optional devices are null pointers when the board lacks
 * them, and their lines are then left out. The set of reachable functions is worked out once and
 * serves both the PCI list and the warnings about where modules look.
 */
#include "power_on.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "sim/base/names.h"
#include "snapshot.h"

namespace boardsim {

std::vector<std::string> PowerOnDevices(sim::Board& board) {
  std::vector<std::string> devices;
  const std::set<const sim::PciFunction*> reachable = ReachableFunctions(board);
  for (const auto& [where, f] : AllFunctions(board)) {
    // The first configuration dword holds the vendor ID in its low half and the device ID in its
    // high half, so 0x56781234 prints as 1234:5678.
    const uint32_t id = f->Config().Get(0, 4);
    devices.push_back(fmt::format("{} {} {:04X}:{:04X}{}", where, f->Name(), id & 0xFFFF, id >> 16,
                                  reachable.count(f) ? "" : " (does not answer)"));
  }
  if (board.lan != nullptr) {
    const auto base = board.lan->IoBase();
    std::string reach;
    // The order of these tests matters: the base is dereferenced only once it is known to be set,
    // and the root port only once it is known to exist. The block counts as unreachable if the
    // port does not forward the base, the board has no PCI I/O device, or another device (or none)
    // claims that port address. With no base or no root port, no remark is made.
    if (base && board.lan_root_port != nullptr &&
        (!board.lan_root_port->ForwardsIo(*base) || board.pci_io == nullptr ||
         board.hw.ports.DeviceAt(*base) != board.pci_io)) {
      reach = " (not reachable now: outside the root port's forwarded I/O window or the PCI I/O "
              "range)";
    }
    devices.push_back(fmt::format("LAN controller I/O block {}{}",
                                  base ? fmt::format("0x{:04X}", *base) : std::string("none"),
                                  reach));
  }
  if (board.rcba != nullptr) {
    std::vector<unsigned> off;
    // Counts from 1 for the text while RootPortDisabled takes an index from 0: indices 0 and 2
    // disabled print as "root ports 1, 3 disabled".
    for (unsigned n = 1; n <= sim::ChipsetConfigBlock::kRootPorts; ++n) {
      if (board.rcba->RootPortDisabled(n - 1)) {
        off.push_back(n);
      }
    }
    devices.push_back(
        fmt::format("chipset configuration registers, function disable 0x{:08X}{}",
                    board.rcba->FunctionDisable(),
                    off.empty() ? ""
                                : fmt::format(" (root port{} {} disabled)",
                                              off.size() == 1 ? "" : "s", fmt::join(off, ", "))));
  }
  if (board.gpio != nullptr) {
    devices.push_back(fmt::format("GPIO block at 0x{:X}", board.gpio->Base()));
  }
  if (board.acpi != nullptr) {
    devices.push_back(fmt::format("ACPI PM block at 0x{:X}, PM timer at 0x{:X}", board.acpi->Base(),
                                  sim::kPmTimerPort));
  }
  if (board.window != nullptr) {
    devices.push_back(fmt::format("EC index/data window 0x{:04X}/0x{:04X}{}",
                                  board.window->IndexPort(), board.window->DataPort(),
                                  board.window->responding ? "" : " (not answering)"));
  }
  if (board.ec != nullptr) {
    std::string text =
        fmt::format("EC on 0x{:02X}/0x{:02X}, revision {}", sim::EmbeddedController::kDataPort,
                    sim::EmbeddedController::kStatusCommandPort, board.ec->revision);
    // Batteries are numbered from 1 in the text, and an absent one is still named so that both
    // slots are accounted for.
    for (unsigned i = 0; i < 2; ++i) {
      const auto& battery = board.ec->batteries[i];
      text += battery.present ? fmt::format("; battery {} \"{}\"", i + 1, battery.identification)
                              : fmt::format("; battery {} absent", i + 1);
    }
    if (!board.ec->responding) {
      text += " (dead: reads all ones)";
    }
    devices.push_back(text);
  }
  if (board.kbc != nullptr) {
    devices.push_back(fmt::format(
        "keyboard controller on 0x{:02X}/0x{:02X}{}", sim::KeyboardController::kDataPort,
        sim::KeyboardController::kStatusCommandPort, board.kbc->stuck ? " (stuck)" : ""));
  }
  if (board.smi_port != nullptr) {
    devices.push_back(fmt::format("software SMI command port 0x{:02X}", sim::SmiPort::kPort));
  }
  // Where the modules look: a device placed elsewhere, or not answering where they look, runs
  // silently as "no device" unless the list says so.
  struct Looked {
    const char* module; // with its verb
    const char* device;
    unsigned port; // the root port 0:28.port the module looks behind
    const sim::PciFunction* function;
  };
  // The port here is the function number of 0:28.x, counted from 0 like the index into root_ports,
  // unlike the numbers in the function-disable line above.
  const Looked looked[] = {
      {"LanSleepSmm looks", "its controller", 3, board.lan},
      {"CardReaderDxe and CardReaderSmm look", "the card reader", 6, board.card_reader_fn0},
  };
  for (const Looked& l : looked) {
    if (l.function == nullptr) {
      continue;
    }
    for (unsigned n = 0; n < board.root_ports.size(); ++n) {
      sim::PchRootPort* port = board.root_ports[n];
      // Matches by pointer identity on device 0, function 0 behind the port, so the board's
      // pointer must be to that very function.
      if (port == nullptr || port->ChildAt(0, 0) != l.function) {
        continue;
      }
      // A wrong port is reported whether or not the device answers there: a card reader at index 4
      // gives "behind 0:28.6 only; this board has it behind 0:28.4". On the expected port a line
      // appears only if the function is unreachable, so the normal case stays silent.
      if (n != l.port) {
        devices.push_back(fmt::format("{} for {} behind 0:28.{} only; this board has it behind "
                                      "0:28.{}",
                                      l.module, l.device, l.port, n));
      } else if (reachable.count(l.function) == 0) {
        devices.push_back(fmt::format("{} for {} behind 0:28.{}, where it does not answer now",
                                      l.module, l.device, l.port));
      }
    }
  }
  // A PPI listed as missing is left out here even if its data can be read, so that it appears only
  // in the missing lines below.
  if (const BOARD_INFO_PPI* info = board.BoardInfo();
      info && board.missing.count("BOARD_INFO_PPI") == 0) {
    devices.push_back(fmt::format("BOARD_INFO_PPI: board index {}", info->BoardIndex));
  }
  for (const std::string& name : board.missing) {
    devices.push_back(fmt::format("missing: {}", name));
  }
  for (const auto& [key, variable] : board.core.Variables().All()) {
    devices.push_back(fmt::format("variable \"{}\" ({} bytes)", sim::WideToUtf8(key.first.c_str()),
                                  variable.data.size()));
  }
  return devices;
}

} // namespace boardsim
