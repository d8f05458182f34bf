#!/usr/bin/env bash
# Executions per second and edges of each fuzz target under each guide (FUZZ_GUIDE host, real
# and both), written as a Markdown page with the date and the machine: each target fuzzes for
# SECONDS from a copy of its kept corpus per guide, the differential back-end on every 32nd
# input as in the long run (every input with both), on one core, sanitizer build.
# Edges: the module code's coverage edges libFuzzer reports (cov:) with the host images as the
# guide, and the shipped code's edges the real back-end counted with the shipped images as it.
# usage: tests/fuzz/guide_rates.sh BUILD SECONDS OUT.md
set -euo pipefail
build=$1 seconds=$2 page=$3
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}
cmake --build "$build" --target uncovered_host_images >/dev/null
{
  echo "# Fuzzing rates by guide"
  echo
  echo "Written by \`tests/fuzz/guide_rates.sh $build $seconds\`; do not edit by hand."
  echo
  echo "- run: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "- machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), one core per run"
  echo "- each target $seconds s per guide from a copy of its kept corpus, sanitizer build"
  echo
  echo "| Target | host: exec/s | host: module-code edges | real: exec/s | real: shipped-code edges | both: exec/s | both: shipped-code edges |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
} >"$page"
for module in LanSleepSmm CardReaderSmm CardReaderDxe BatteryIdDxe KbcSetupDxe DeviceFlagDxe BoardPpiPei; do
  row="| $module"
  for guide in host real both; do
    rm -rf "$work/corpus" && cp -r "$root/tests/fuzz/corpus/$module" "$work/corpus"
    FUZZ_GUIDE=$guide FUZZ_DIFFERENTIAL_EVERY=32 "$build/tests/fuzz/fuzz_$module" \
      -max_total_time="$seconds" -max_len=1024 -len_control=0 -timeout=60 \
      -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1 || true
    rate=$(grep -o 'exec/s: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*' || echo '?')
    if [[ $guide == host ]]; then
      edges=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*' || echo '?')
    else
      edges=$(grep -o 'shipped code: [0-9]* edges' "$work/log" | grep -o '[0-9]*' || echo '?')
    fi
    if grep -q 'finding:\|ERROR: ' "$work/log"; then
      rate="$rate (stopped at a finding)"
    fi
    row="$row | $rate | $edges"
  done
  echo "$row |" >>"$page"
done
cat "$page"
