// The PCH's chipset configuration registers: a 16 KiB memory window at the base that the LPC
// bridge's RCBA register (0:31.0 0xF0, bits 31:14, enable bit 0) gives, mapped by the board.
//
//   +0x3418  FD  function disable, 32 bits. Bit n + 15 (field RootPortN) switches PCI Express
//                root port n (n = 1..8, the port at 0:28.n-1) off: the port and every bus
//                behind it answer no configuration cycle (they read all ones, writes go
//                nowhere) until the bit is cleared. The other bits are plain storage.
// Every other location is plain storage, read and written at any width.
// A power loss (S3, S4, S5) brings the registers back to their power-on values (PowerOnReset);
// the firmware's resume script is what sets a function-disable bit again.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/hw/mmio_bus.h"
#include "sim/hw/pci.h"
#include "sim/hw/register_map.h"

namespace sim {

// Function disable: bit n + 15 hides root port n (1-8, the port at 0:28.n-1); a set bit is a
// port switched off. The other bits are plain storage.
struct FunctionDisableReg {
  static constexpr const char* kPortStates[] = {"enabled", "disabled"};
  static constexpr FieldDecl kFields[] = {
      {"RootPort1", 16, 1, FieldKind::kReadWrite, kPortStates},
      {"RootPort2", 17, 1, FieldKind::kReadWrite, kPortStates},
      {"RootPort3", 18, 1, FieldKind::kReadWrite, kPortStates},
      {"RootPort4", 19, 1, FieldKind::kReadWrite, kPortStates},
      {"RootPort5", 20, 1, FieldKind::kReadWrite, kPortStates},
      {"RootPort6", 21, 1, FieldKind::kReadWrite, kPortStates},
      {"RootPort7", 22, 1, FieldKind::kReadWrite, kPortStates},
      {"RootPort8", 23, 1, FieldKind::kReadWrite, kPortStates},
      Bits(0, 16, FieldKind::kReadWrite),
      Bits(24, 8, FieldKind::kReadWrite),
  };
  static constexpr RegisterDecl Reg{0x3418, 4, "FD", kFields};
  // Root port n's field (1-based).
  static constexpr const FieldDecl& RootPort(unsigned n) { return kFields[n - 1]; }
};

class ChipsetConfigBlock : public MmioDevice, public RegisterSource {
public:
  static constexpr uint64_t kSize = 0x4000;
  static constexpr unsigned kRootPortDevice = 28;
  static constexpr unsigned kRootPorts = 8;

  // function_disable_reset: the function-disable register's power-on value.
  ChipsetConfigBlock(PciHostBridge& pci, uint32_t function_disable_reset);

  uint32_t FunctionDisable() const { return Read32(FunctionDisableReg::Reg.offset); }
  // Whether root port 0:28.function is switched off.
  bool RootPortDisabled(unsigned function) const;

  uint32_t Read32(uint64_t offset) const;
  // Board set-up: writes as the processor would, with the function-disable effect.
  void Write32(uint64_t offset, uint32_t value) { MmioWrite(offset, 4, value); }

  void PowerOnReset();

  uint64_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint64_t value) override;
  std::string_view MmioName(uint64_t offset) const override;
  // The registers by offset from the configuration base.
  static const RegisterMap& Map();
  std::string SourceName() const override { return "chipset configuration"; }
  std::vector<RegisterSlot> RegisterSlots() const override;
  void ReadRegisters(uint32_t* values) const override;

private:
  // The function-disable register decides which root ports the host bridge hides.
  void ApplyFunctionDisable();

  PciHostBridge& pci_;
  uint32_t function_disable_reset_;
  std::array<uint8_t, kSize> bytes_{};
  NameCache names_;
};

} // namespace sim
