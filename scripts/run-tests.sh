#!/usr/bin/env bash
# All tests: installs what is missing, builds the host side and both firmware targets, and runs
# every test through CTest. Exits non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure --parallel 2 --no-tests=error
