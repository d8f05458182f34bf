#!/usr/bin/env bash
# Boots QEMU's q35 machine (TCG) with Debian's OVMF and the runner as the removable-media boot
# file, and writes everything the firmware prints on the serial port to a log.
#
#   run_ovmf.sh <firmware dir> <test image dir> <serial log> [time limit in seconds]
#
# <firmware dir> is the build's firmware directory (build/firmware), which holds the platform
# volume platform-modules.fv; <test image dir> holds the runner and the board stand-in
# (build/firmware-tests/X64). The FAT volume gets \EFI\BOOT\BOOTX64.EFI (the runner) and
# \platform\ (the board stand-in and the volume). Every run gets a fresh copy of the variable
# store.
#
# Exit status, and the verdict line printed last:
#   (code << 1) | 1  QEMU ended by the runner through the isa-debug-exit port: code 0x10
#                    (status 33) is a run carried out to the end of its report ("passed"; the
#                    host test judges the values); any other code is a step the runner could
#                    not carry out, named on its "runner failed:" line in the log
#   124              a hang: the time limit was spent
#   125              the firmware reported a processor exception (it then halts, so QEMU is
#                    stopped at once)
#   2                a set-up error (missing file or program)
#   anything else    QEMU ended on its own (0: shut down or reset without the runner's exit
#                    write; 1: QEMU error)
set -euo pipefail

finished_status=33 # (0x10 << 1) | 1, kRunnerFinished in runner_exit.h
log=""

verdict() {
  local status="$1" meaning
  case "$status" in
  "$finished_status") meaning="passed: the runner finished its report" ;;
  124) meaning="hang: no end within the time limit" ;;
  125) meaning="processor exception reported by the firmware" ;;
  2) meaning="set-up error" ;;
  *)
    if ((status >= 3 && status % 2 == 1)); then
      meaning="$(printf 'runner reported failure code 0x%02x' $((status >> 1)))"
      local why=""
      if [[ -n "$log" && -f "$log" ]]; then
        why="$(grep -a -o 'runner failed: [^[:cntrl:]]*' "$log" | tail -n 1 || true)"
      fi
      [[ -n "$why" ]] && meaning+=" (${why#runner failed: })"
    else
      meaning="QEMU ended without the runner's exit write"
    fi
    ;;
  esac
  echo "run_ovmf: exit status $status: $meaning"
}

fail_setup() {
  echo "run_ovmf: $1" >&2
  verdict 2
  exit 2
}

if (($# < 3)); then
  echo "usage: $0 <firmware dir> <test image dir> <serial log> [seconds]" >&2
  verdict 2
  exit 2
fi
firmware="$1"
test_images="$2"
log="$3"
limit="${4:-60}"

ovmf_code="${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}"
ovmf_vars="${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}"
volume="$firmware/platform-modules.fv"
for file in "$ovmf_code" "$ovmf_vars" "$test_images/OvmfRunner.efi" \
  "$test_images/OvmfBoardStandIn.efi" "$volume"; do
  [[ -f "$file" ]] || fail_setup "missing $file"
done
command -v qemu-system-x86_64 >/dev/null ||
  fail_setup "qemu-system-x86_64 not found (Debian package qemu-system-x86)"

work="$(mktemp -d)"
qemu_pid=""
cleanup() {
  if [[ -n "$qemu_pid" ]] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/esp/EFI/BOOT" "$work/esp/platform"
cp "$test_images/OvmfRunner.efi" "$work/esp/EFI/BOOT/BOOTX64.EFI"
cp "$test_images/OvmfBoardStandIn.efi" "$volume" "$work/esp/platform/"
cp "$ovmf_vars" "$work/vars.fd"
: >"$log"

# PCH-like root ports at 00:1c.0 (function 0, so that the others are enumerated), 00:1c.3 with a
# Realtek RTL8139 behind it (I/O block at register 0x10, without its option ROM, so that no
# firmware driver binds to it), and 00:1c.6 with nothing behind it.
qemu-system-x86_64 \
  -machine q35,accel=tcg -m 256 -smp 1 \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive file=fat:rw:"$work/esp",format=raw,if=none,id=esp \
  -device virtio-blk-pci,drive=esp,bootindex=0 \
  -device pcie-root-port,bus=pcie.0,addr=1c.0,multifunction=on,chassis=1,id=rp1 \
  -device pcie-root-port,bus=pcie.0,addr=1c.3,chassis=4,id=rp4 \
  -device pcie-root-port,bus=pcie.0,addr=1c.6,chassis=7,id=rp7 \
  -netdev user,id=lan,restrict=on \
  -device rtl8139,bus=rp4,addr=0.0,netdev=lan,romfile= \
  -nic none -display none -serial file:"$log" -monitor none -no-reboot -nodefaults -vga none \
  -device isa-debug-exit,iobase=0xf4,iosize=1 &
qemu_pid=$!

# Poll: QEMU ended, the firmware reported an exception, or the time limit is spent.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
started_ms=$(now_ms)
deadline_ms=$((started_ms + limit * 1000))
status=""
while kill -0 "$qemu_pid" 2>/dev/null; do
  if grep -qa '!!!! .* Exception' "$log"; then
    sleep 0.5 # let the register dump reach the log
    echo "run_ovmf: the firmware reported a processor exception" >&2
    status=125
    break
  fi
  if (($(now_ms) >= deadline_ms)); then
    echo "run_ovmf: no end after ${limit} s" >&2
    status=124
    break
  fi
  sleep 0.1
done
if [[ -z "$status" ]]; then
  status=0
  wait "$qemu_pid" || status=$?
  qemu_pid=""
fi
ran_ms=$(($(now_ms) - started_ms))
printf 'run_ovmf: QEMU ran %d.%03d s\n' $((ran_ms / 1000)) $((ran_ms % 1000))
verdict "$status"
exit "$status"
