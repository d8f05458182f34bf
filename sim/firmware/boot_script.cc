#include "sim/firmware/boot_script.h"

#include <fmt/format.h>

#include "uefi/boot_script.h"

namespace sim {

size_t BootScript::Replay(Hardware& hw, Trace& trace) const {
  const auto note = [&trace](const std::string& detail) {
    trace.RecordText(TraceKind::kNote, "S3 resume", detail);
  };
  note(fmt::format("boot script, {} entries", entries_.size()));
  size_t replayed = 0;
  for (const BootScriptEntry& e : entries_) {
    if (e.table != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) {
      continue;
    }
    const unsigned bytes = 1u << e.width;
    const bool io = e.opcode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE ||
                    e.opcode == EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE;
    if (io && bytes > 4) {
      note(fmt::format("no 64-bit I/O access at 0x{:X}", e.address));
      continue;
    }
    switch (e.opcode) {
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
      hw.mmio.Write(e.address, bytes, e.data, AccessPath::kBoard);
      break;
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE: {
      const uint64_t old = hw.mmio.Read(e.address, bytes, AccessPath::kBoard);
      hw.mmio.Write(e.address, bytes, (old & e.mask) | e.data, AccessPath::kBoard);
      break;
    }
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
      hw.ports.Write(static_cast<uint16_t>(e.address), bytes, static_cast<uint32_t>(e.data),
                     AccessPath::kBoard);
      break;
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE: {
      const auto port = static_cast<uint16_t>(e.address);
      const uint32_t old = hw.ports.Read(port, bytes, AccessPath::kBoard);
      hw.ports.Write(port, bytes, static_cast<uint32_t>((old & e.mask) | e.data),
                     AccessPath::kBoard);
      break;
    }
    default:
      note(fmt::format("opcode {} not replayed by this model", e.opcode));
      continue;
    }
    ++replayed;
  }
  return replayed;
}

} // namespace sim
