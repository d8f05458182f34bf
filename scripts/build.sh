#!/usr/bin/env bash
# Installs what is missing, configures build/ and builds everything: the host side (simulator,
# host images, tests, boardsim) and both firmware sub-builds (X64 and IA32 images).
# Used by run-tests.sh and run-boardsim.sh.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

# The generator and compiler are chosen on the first configure only; an existing build/ keeps
# its own.
configure=(-S "$root" -B "$root/build")
if [[ ! -f "$root/build/CMakeCache.txt" ]]; then
  configure+=(-G Ninja -DCMAKE_CXX_COMPILER=clang++)
fi
CXX=clang++ cmake "${configure[@]}"
cmake --build "$root/build" --parallel 2
