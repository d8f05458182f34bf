#!/usr/bin/env bash
# Boots QEMU's q35 machine (TCG) with Debian's OVMF and the runner as the removable-media boot
# file, and writes everything the firmware prints on the serial port to a log.
#
#   run_ovmf.sh <module image dir> <test image dir> <serial log> [time limit in seconds]
#
# The FAT volume holds \EFI\BOOT\BOOTX64.EFI (the runner) and \platform\ (the board stand-in
# and the six x64 modules). Every run gets a fresh copy of the variable store.
#
# Exit status: QEMU's own, which is (byte << 1) | 1 when the runner ends it through the
# isa-debug-exit port; 124 when the time limit is spent (a hang); 125 when the firmware reports
# a processor exception (it then halts, so QEMU is stopped at once); 2 for a set-up error.
set -euo pipefail

if (($# < 3)); then
  echo "usage: $0 <module image dir> <test image dir> <serial log> [seconds]" >&2
  exit 2
fi
modules="$1"
test_images="$2"
log="$3"
limit="${4:-60}"

ovmf_code="${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}"
ovmf_vars="${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}"
for file in "$ovmf_code" "$ovmf_vars" "$test_images/OvmfRunner.efi" \
  "$test_images/OvmfBoardStandIn.efi"; do
  if [[ ! -f "$file" ]]; then
    echo "run_ovmf: missing $file" >&2
    exit 2
  fi
done
command -v qemu-system-x86_64 >/dev/null || {
  echo "run_ovmf: qemu-system-x86_64 not found (Debian package qemu-system-x86)" >&2
  exit 2
}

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
cp "$test_images/OvmfBoardStandIn.efi" "$work/esp/platform/"
for module in LanSleepSmm CardReaderSmm CardReaderDxe BatteryIdDxe KbcSetupDxe DeviceFlagDxe; do
  if [[ ! -f "$modules/$module.efi" ]]; then
    echo "run_ovmf: missing $modules/$module.efi" >&2
    exit 2
  fi
  cp "$modules/$module.efi" "$work/esp/platform/"
done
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
deadline=$((SECONDS + limit))
while kill -0 "$qemu_pid" 2>/dev/null; do
  if grep -qa '!!!! .* Exception' "$log"; then
    sleep 0.5 # let the register dump reach the log
    echo "run_ovmf: the firmware reported a processor exception" >&2
    exit 125
  fi
  if ((SECONDS >= deadline)); then
    echo "run_ovmf: no end after ${limit} s" >&2
    exit 124
  fi
  sleep 0.1
done
status=0
wait "$qemu_pid" || status=$?
qemu_pid=""
exit "$status"
