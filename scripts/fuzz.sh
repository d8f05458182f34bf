#!/usr/bin/env bash
# A short fuzz run for a developer: each fuzz target (or those named) for SECONDS from a copy of
# its kept corpus; findings land in build/fuzz-findings/. The kept corpus is not changed: the long
# run (tests/fuzz/long_run.sh) merges what it finds. Needs a built tree (scripts/build.sh).
# usage: [FUZZ_GUIDE=host|real|both] scripts/fuzz.sh [SECONDS] [TARGET...]
#        TARGET: LanSleepSmm ... ImageLoader; FUZZ_GUIDE chooses what guides the search
#        (tests/fuzz/module_fuzz.cc)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=${1:-30}
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(LanSleepSmm CardReaderSmm CardReaderDxe BatteryIdDxe KbcSetupDxe DeviceFlagDxe
           BoardPpiPei ImageLoader)
fi
# FUZZ_GUIDE=real runs host images built without coverage as the differential.
if [[ ${FUZZ_GUIDE:-host} != host ]]; then
  cmake --build "$root/build" --target uncovered_host_images >/dev/null
fi
for target in "${targets[@]}"; do
  program="$root/build/tests/fuzz/fuzz_$target"
  if [[ ! -x "$program" ]]; then
    echo "fuzz.sh: no $program (build first: scripts/build.sh)" >&2
    exit 1
  fi
  echo "== $target, $seconds s"
  sh "$root/tests/fuzz/run_fuzz.sh" "$program" "$root/tests/fuzz/corpus/$target" "$seconds" \
    "$root/build/fuzz-findings"
done
