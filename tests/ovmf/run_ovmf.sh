#!/usr/bin/env bash
# Boots QEMU's q35 machine (TCG) with Debian's OVMF and the runner as the removable-media boot
# file, writes everything the firmware prints on the serial port to a log, then prints each value
# of the runner's report ("@@ <key> <value>" lines) beside the value expected_report.txt (next to
# this script) gives for it, and a verdict.
#
#   run_ovmf.sh <firmware dir> <test image dir> <serial log> [time limit in seconds, 90]
#   run_ovmf.sh --judge <serial log>      the values of a log a run left, without booting
#
# <firmware dir> is the build's firmware directory (build/firmware), which holds the platform
# volume platform-modules.fv; <test image dir> holds the runner and the board stand-in
# (build/firmware-tests/X64). The FAT volume gets \EFI\BOOT\BOOTX64.EFI (the runner) and
# \platform\ (the board stand-in and the volume). Every run gets a fresh copy of the variable
# store.
#
# Exit status, and the verdict line printed last:
#   0    passed: the runner carried out every step, and every value is as expected
#   1    the runner carried out every step, but a value differs from the expected one or is
#        missing from the report (each such line says "DIFFERS" or "MISSING", and why)
#   2    a set-up error (missing file or program, an unreadable expected_report.txt)
#   3    the runner could not carry out a step: it ended QEMU with the failure code the verdict
#        names (runner_exit.h), after a "runner failed:" line in the log
#   4    QEMU ended on its own, without the runner's exit write (shut down or reset, or a QEMU
#        error): the verdict gives QEMU's exit status
#   124  a hang: the time limit was spent
#   125  the firmware reported a processor exception (it then halts, so QEMU is stopped at once)
set -euo pipefail

finished_status=33 # (0x10 << 1) | 1: the runner's exit code kRunnerFinished (runner_exit.h)
expected_file="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/expected_report.txt"
log=""

verdict() {
  local status="$1" meaning="$2"
  echo "run_ovmf: exit status $status: $meaning"
}

fail_setup() {
  echo "run_ovmf: $1" >&2
  verdict 2 "set-up error"
  exit 2
}

# A hex number as its digits alone, lower case, without leading zeros: the form both sides are
# compared in.
hex_digits() {
  local digits="${1,,}"
  digits="${digits#0x}"
  while [[ "$digits" == 0?* ]]; do
    digits="${digits#0}"
  done
  echo "$digits"
}

# expected_report.txt: "<key> <value> <why>" lines under [Group] lines; <value> is 0x... or
# nonzero.
declare -A expected=() why=()
expected_keys=()
read_expected() {
  ((${#expected_keys[@]} == 0)) || return 0
  [[ -f "$expected_file" ]] || fail_setup "missing $expected_file"
  local line key value reason number=0
  while IFS= read -r line || [[ -n "$line" ]]; do
    number=$((number + 1))
    if [[ "$line" =~ ^[[:space:]]*(#|$) || "$line" =~ ^\[[A-Za-z0-9_]+\]$ ]]; then
      continue
    fi
    read -r key value reason <<<"$line"
    if [[ -z "$reason" || -v "expected[$key]" ]]; then
      fail_setup "$expected_file line $number: \"$key\" without a reason, or given twice"
    fi
    if [[ "$value" =~ ^0x[0-9a-fA-F]{1,16}$ ]]; then
      value="$(hex_digits "$value")"
    elif [[ "$value" != nonzero ]]; then
      fail_setup "$expected_file line $number: \"$value\" is neither 0x... nor nonzero"
    fi
    expected[$key]="$value"
    why[$key]="$reason"
    expected_keys+=("$key")
  done <"$expected_file"
}

# The report in the log, terminal escapes and carriage returns taken out; a key reported twice
# keeps its last value.
declare -A reported=()
reported_keys=()
read_report() {
  local key value
  while read -r key value; do
    [[ -v "reported[$key]" ]] || reported_keys+=("$key")
    reported[$key]="$(hex_digits "$value")"
  done < <(sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b[()][A-Za-z0-9]//g' -e 's/\r//g' "$log" |
    grep -a -o '@@ [A-Za-z0-9_.]\+ 0x[0-9a-f]\+' | cut -c4-)
}

# Prints every reported value beside the expected one, then every expected value the report
# lacks; returns 0 when every value is as expected.
judge() {
  read_expected
  read_report
  local key got want shown as_expected=0 differ=0 missing=0 unjudged=0
  for key in "${reported_keys[@]}"; do
    got="${reported[$key]}"
    if [[ ! -v "expected[$key]" ]]; then
      printf '%-36s 0x%-18s (no expected value)\n' "$key" "$got"
      unjudged=$((unjudged + 1))
      continue
    fi
    want="${expected[$key]}"
    shown="0x$want"
    [[ "$want" == nonzero ]] && shown="non-zero"
    if [[ "$want" == "$got" || ("$want" == nonzero && "$got" != 0) ]]; then
      printf '%-36s 0x%-18s expected %-18s ok\n' "$key" "$got" "$shown"
      as_expected=$((as_expected + 1))
    else
      printf '%-36s 0x%-18s expected %-18s DIFFERS: %s\n' "$key" "$got" "$shown" "${why[$key]}"
      differ=$((differ + 1))
    fi
  done
  for key in "${expected_keys[@]}"; do
    if [[ ! -v "reported[$key]" ]]; then
      want="${expected[$key]}"
      shown="0x$want"
      [[ "$want" == nonzero ]] && shown="non-zero"
      printf '%-36s %-20s expected %-18s MISSING: %s\n' "$key" "(not reported)" "$shown" \
        "${why[$key]}"
      missing=$((missing + 1))
    fi
  done
  echo "run_ovmf: $as_expected values as expected, $differ differ, $missing missing" \
    "($expected_file); $unjudged more reported without an expected value"
  ((differ == 0 && missing == 0))
}

if [[ "${1:-}" == --judge ]]; then
  (($# == 2)) || fail_setup "usage: $0 --judge <serial log>"
  log="$2"
  [[ -f "$log" ]] || fail_setup "missing $log"
  if judge; then
    verdict 0 "every value is as expected"
    exit 0
  fi
  verdict 1 "a value differs from the expected one or is missing"
  exit 1
fi

(($# >= 3)) || fail_setup "usage: $0 <firmware dir> <test image dir> <serial log> [seconds]"
firmware="$1"
test_images="$2"
log="$3"
limit="${4:-90}"
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || fail_setup "the time limit \"$limit\" is not a number of seconds"
read_expected # an unreadable expected_report.txt costs no boot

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
stopped=""
while kill -0 "$qemu_pid" 2>/dev/null; do
  if grep -qa '!!!! .* Exception' "$log"; then
    sleep 0.5 # let the register dump reach the log
    echo "run_ovmf: the firmware reported a processor exception" >&2
    stopped=exception
    break
  fi
  if (($(now_ms) >= deadline_ms)); then
    echo "run_ovmf: no end after ${limit} s" >&2
    stopped=hang
    break
  fi
  sleep 0.1
done
qemu_status=0
if [[ -n "$stopped" ]]; then
  kill "$qemu_pid" 2>/dev/null || true # before the verdict, which is the last line
fi
wait "$qemu_pid" 2>/dev/null || qemu_status=$?
qemu_pid=""
ran_ms=$(($(now_ms) - started_ms))
printf 'run_ovmf: QEMU ran %d.%03d s\n' $((ran_ms / 1000)) $((ran_ms % 1000))

# What the runner reported, however far it came.
values_hold=true
if grep -qa '@@ begin' "$log"; then
  judge || values_hold=false
else
  echo "run_ovmf: the log holds no report ($log)"
fi

if [[ "$stopped" == hang ]]; then
  verdict 124 "hang: no end within the time limit"
  exit 124
elif [[ "$stopped" == exception ]]; then
  verdict 125 "processor exception reported by the firmware"
  exit 125
elif ((qemu_status == finished_status)); then
  if $values_hold; then
    verdict 0 "passed: the runner finished its report and every value is as expected"
    exit 0
  fi
  verdict 1 "the runner finished its report, but a value differs or is missing"
  exit 1
elif ((qemu_status >= 3 && qemu_status % 2 == 1)); then
  code=$((qemu_status >> 1))
  meaning="$(printf 'the runner could not carry out a step: failure code 0x%02x' "$code")"
  step="$(grep -a -o 'runner failed: [^[:cntrl:]]*' "$log" | tail -n 1 || true)"
  [[ -n "$step" ]] && meaning+=" (${step#runner failed: })"
  verdict 3 "$meaning"
  exit 3
fi
verdict 4 "QEMU ended without the runner's exit write (QEMU's exit status $qemu_status)"
exit 4
