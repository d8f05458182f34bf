// How the runner ends QEMU: the byte it writes to QEMU's isa-debug-exit port, which makes QEMU
// exit with status (byte << 1) | 1. kRunnerFinished says the run was carried out and the report
// is complete (run_ovmf.sh and the host test judge its values against expected_report.txt);
// every other code names the step the runner could not carry out, and the runner prints that step
// on a "runner failed:" line first.
// Included by the runner and by the host test.
#pragma once

#include <stdint.h>

inline constexpr uint8_t kRunnerFinished = 0x10;
inline constexpr uint8_t kRunnerNoStandIn = 0x11;
inline constexpr uint8_t kRunnerNoVolume = 0x12;
inline constexpr uint8_t kRunnerNoDxeServices = 0x13;
inline constexpr uint8_t kRunnerVolumeRefused = 0x14;

constexpr int QemuExitStatus(uint8_t code) {
  return code << 1 | 1;
}
