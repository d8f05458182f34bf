// S3 resume: the firmware replays the boot script that the drivers recorded at boot, entry by
// entry in recording order, against the hardware as the power loss left it.
#pragma once

#include "sim/firmware/firmware_core.h"

namespace sim {

// Replays the S3 resume script table (EFI_ACPI_S3_RESUME_SCRIPT_TABLE): memory and I/O writes
// and read-modify-writes ((old AND mask) OR data), each traced as a board access. Opcodes the
// model does not replay are noted in the trace and skipped. Returns the number of entries
// replayed.
size_t ReplayBootScript(FirmwareCore& core);

} // namespace sim
