#!/usr/bin/env bash
# The long fuzz run: the seven targets one after another on one core, each for its share of the
# time, then its kept corpus merged and minimised with what the run found.
#
# usage: long_run.sh BUILD OUT SECONDS [EVERY]
#   BUILD    the sanitizer build (its tests/fuzz/fuzz_* are copied to OUT/bin first, so that a
#            rebuild during the run does not change them)
#   OUT      where the run keeps its logs, new inputs and findings (OUT/summary.txt at the end)
#   SECONDS  the whole run's time, merges included; it stops by then whatever it reached
#   EVERY    the differential back-end runs every EVERYth input while fuzzing (32 when not
#            given); the merge runs every input it considers, old and new, on both back-ends
#
# FUZZ_GUIDE (host, real or both; host when unset) chooses what guides the fuzzing: the host
# images' coverage or the shipped code's edges (tests/fuzz/module_fuzz.cc). The merge keeps what
# either guide follows (FUZZ_GUIDE=both) when the run followed the shipped code, so that the kept
# corpus serves both.
#
# Shares of the time: the SMM drivers, whose handlers take the most event kinds and arguments,
# get more. Each share is split between fuzzing and the merge that follows it; a target whose
# fuzzing stops at a finding starts again from its corpus (up to 5 times) until its time is up.
set -euo pipefail

build=$1 out=$2 seconds=$3 every=${4:-32}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
deadline=$(($(date +%s) + seconds))
mkdir -p "$out/bin" "$out/findings"
# MODULES narrows the run to some targets ("LanSleepSmm BatteryIdDxe"): two runs with
# different targets use both cores of a machine.
cp "$build"/tests/fuzz/fuzz_* "$out/bin/"
rm -f "$out"/bin/*.cc "$out"/bin/*.in
# The images too, for the same reason (and the host images without coverage, which the shipped
# code's guide runs as the differential).
cmake --build "$build" --target uncovered_host_images >/dev/null
rm -rf "$out/host-images" "$out/host-images-uncovered" "$out/firmware"
cp -r "$build/host-images" "$out/host-images"
cp -r "$build/host-images-uncovered" "$out/host-images-uncovered"
cp -r "$build/firmware" "$out/firmware"
export FUZZ_HOST_IMAGE_DIR="$out/host-images" FUZZ_FIRMWARE_DIR="$out/firmware"
export FUZZ_UNCOVERED_HOST_IMAGE_DIR="$out/host-images-uncovered"
# No allocation stacks while fuzzing: recording them is a fifth of every life's time. A finding
# is replayed with them (the input is kept in OUT/findings).
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}

# module:weight (percent of the whole)
shares="LanSleepSmm:24 CardReaderSmm:18 CardReaderDxe:12 BatteryIdDxe:12 KbcSetupDxe:10
        DeviceFlagDxe:12 BoardPpiPei:12"
flags=(-max_len=1024 -len_control=0 -timeout=60 -rss_limit_mb=4096)

log() { echo "$(date -u +%H:%M:%S) $*" | tee -a "$out/run.log"; }

# The run's time is shared among the targets it runs (all, or those MODULES names).
total_weight=0
for entry in $shares; do
  module=${entry%%:*}
  if [[ -n ${MODULES:-} && " $MODULES " != *" $module "* ]]; then continue; fi
  total_weight=$((total_weight + ${entry##*:}))
done
((total_weight > 0)) || { echo "long_run.sh: MODULES names no target" >&2; exit 2; }
weight_left=$total_weight

for entry in $shares; do
  module=${entry%%:*} weight=${entry##*:}
  if [[ -n ${MODULES:-} && " $MODULES " != *" $module "* ]]; then continue; fi
  target="$out/bin/fuzz_$module"
  corpus="$root/tests/fuzz/corpus/$module"
  work="$out/$module"
  mkdir -p "$work/new"
  # The share of the time left, by the weights of this target and those after it: a merge that
  # ends early leaves its time to the targets after it. A twentieth of the share (a minute at
  # least) is kept for the merge, which takes seconds on a corpus of a few dozen inputs.
  share=$(((deadline - $(date +%s)) * weight / weight_left))
  weight_left=$((weight_left - weight))
  reserve=$((share / 20 > 60 ? share / 20 : 60))
  fuzz_until=$(($(date +%s) + share - reserve))
  session=0
  while ((session < 5)); do
    left=$((fuzz_until - $(date +%s)))
    ((left >= 10)) || break
    session=$((session + 1))
    log "$module: fuzzing session $session for ${left}s"
    FUZZ_DIFFERENTIAL_EVERY=$every "$target" "${flags[@]}" -max_total_time="$left" \
      -print_final_stats=1 -artifact_prefix="$out/findings/$module-" "$work/new" "$corpus" \
      >"$work/fuzz-$session.log" 2>&1 || log "$module: session $session stopped at a finding"
  done
  # Merge: the kept corpus and the new inputs, minimised into a fresh folder, every input run
  # on both back-ends. Inputs are kept for the edges they reach, not for how often (counters
  # off): that keeps the corpus at a few hundred inputs.
  left=$((deadline - $(date +%s)))
  if ((left < 30)); then
    log "$module: no time left to merge"
    continue
  fi
  rm -rf "$work/merged" && mkdir -p "$work/merged"
  log "$module: merging $(ls "$work/new" | wc -l) new inputs into $(ls "$corpus" | wc -l)"
  merge_guide=host
  [[ ${FUZZ_GUIDE:-host} == host ]] || merge_guide=both
  if FUZZ_GUIDE=$merge_guide FUZZ_DIFFERENTIAL_EVERY=1 timeout "$left" "$target" "${flags[@]}" \
      -merge=1 -use_counters=0 \
      "$work/merged" "$corpus" "$work/new" >"$work/merge.log" 2>&1; then
    rm -f "$corpus"/*
    cp "$work/merged"/* "$corpus/"
    log "$module: corpus now $(ls "$corpus" | wc -l) inputs"
  else
    log "$module: merge did not finish; corpus unchanged"
  fi
done

# Executions per target: fuzzing sessions and merges; with the shipped code as the guide, the
# edges of it the run reached (the most any session reports: each starts from the corpus).
{
  echo "guide ${FUZZ_GUIDE:-host}, differential every $every"
  echo "target fuzz_executions merge_inputs shipped_code_edges"
  total=0
  for entry in $shares; do
    module=${entry%%:*}
    execs=0 secs=0
    for f in "$out/$module"/fuzz-*.log; do
      [[ -f $f ]] || continue
      n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$f" | grep -o '[0-9]*$' || true)
      if [[ -z $n ]]; then
        # A session that stopped at a finding prints no final stats: its last status line.
        n=$(grep -o '^#[0-9]*' "$f" | tail -1 | tr -d '#' || true)
      fi
      execs=$((execs + ${n:-0}))
    done
    merged=$(grep -o 'MERGE-OUTER: [0-9]* files' "$out/$module/merge.log" 2>/dev/null |
      head -1 | grep -o '[0-9]*' || true)
    edges=$(cat "$out/$module"/fuzz-*.log 2>/dev/null | grep -o 'shipped code: [0-9]* edges' |
      grep -o '[0-9]*' | sort -n | tail -1 || true)
    total=$((total + execs))
    echo "$module $execs ${merged:-0} ${edges:--}"
  done
  echo "total $total"
} >"$out/summary.txt"
cat "$out/summary.txt"
