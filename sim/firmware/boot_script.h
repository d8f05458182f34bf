// The S3 boot script: the entries the drivers record at boot through the boot-script save
// protocol, and their replay on S3 resume, entry by entry in recording order, against the
// hardware as the power loss left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/trace.h"
#include "sim/hw/hardware.h"

namespace sim {

// One entry the S3 boot script recorded, decoded.
struct BootScriptEntry {
  uint16_t table = 0;
  uint16_t opcode = 0;
  uint32_t width = 0; // EFI_BOOT_SCRIPT_WIDTH
  uint64_t address = 0;
  uint64_t data = 0; // value, or OR data
  uint64_t mask = 0; // AND mask for read-modify-write entries
  std::string recorder;
};

class BootScript {
public:
  void Record(BootScriptEntry entry) { entries_.push_back(std::move(entry)); }
  const std::vector<BootScriptEntry>& Entries() const { return entries_; }

  // Replays the S3 resume script table (EFI_ACPI_S3_RESUME_SCRIPT_TABLE): memory and I/O writes
  // and read-modify-writes ((old AND mask) OR data), each traced as a board access. Opcodes the
  // model does not replay are noted in the trace and skipped. Returns the number of entries
  // replayed.
  size_t Replay(Hardware& hw, Trace& trace) const;

private:
  std::vector<BootScriptEntry> entries_;
};

} // namespace sim
