#!/usr/bin/env bash
# Installs what building and testing the project needs, from Debian's archive, when something is
# missing; does nothing (and says nothing) when all of it is there. Safe to run again and again.
set -euo pipefail

# Debian packages and what they bring:
#   cmake, ninja-build      configure and build
#   clang, lld              clang++ for the host and the firmware targets, lld-link for the images
#   libclang-rt-dev         clang's AddressSanitizer and UBSan runtimes (only recommended by clang)
#   libgtest-dev            GoogleTest
#   libfmt-dev, libcli11-dev, nlohmann-json3-dev   the host side's libraries
#   libunicorn-dev, libcapstone-dev, pkg-config    the simulator's real-image back-end: the CPU
#                           emulator that runs the firmware images and the disassembler that
#                           names their instructions
#   libbenchmark-dev        Google Benchmark, for the benchmark programs under bench/
#   uefitool-cli            UEFIExtract, the independent parser the packaging tests check the
#                           firmware volume and its files with
#   qemu-system-x86, ovmf   the OVMF test: the x64 images in a real UEFI core (tests/ovmf)
#   llvm-14-dev             LLVM's DWARF library: the simulator names source lines from the
#                           images' debug companions
#   gdb, lcov               the debugger tests attach gdb to boardsim; genhtml renders its
#                           coverage file
#   python3-jsonschema      the test that validates boardsim's JSON account against its schema
packages=(cmake ninja-build clang lld libclang-rt-dev libgtest-dev libfmt-dev libcli11-dev
  nlohmann-json3-dev libunicorn-dev libcapstone-dev pkg-config libbenchmark-dev uefitool-cli
  qemu-system-x86 ovmf llvm-14-dev gdb lcov python3-jsonschema)

installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" == ii* ]]
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
# The tools the build calls by name must be on PATH too, whatever dpkg says.
for tool in cmake ninja clang++ lld-link UEFIExtract qemu-system-x86_64; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    case "$tool" in
    ninja) package=ninja-build ;;
    clang++) package=clang ;;
    lld-link) package=lld ;;
    UEFIExtract) package=uefitool-cli ;;
    qemu-system-x86_64) package=qemu-system-x86 ;;
    *) package="$tool" ;;
    esac
    [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if ((EUID == 0)); then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: missing ${missing[*]}; run as root or install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo[@]}" apt-get update -q &&
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
