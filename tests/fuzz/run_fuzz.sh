#!/bin/sh
# Runs one fuzz target for a while from the kept corpus, on a copy of it (new inputs are not
# written into the repository). A finding fails the run and is kept in FINDINGS.
# usage: run_fuzz.sh TARGET CORPUS SECONDS FINDINGS
set -eu
target=$1 corpus=$2 seconds=$3 findings=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$findings"
if [ -d "$corpus" ]; then
  cp -r "$corpus"/. "$work/corpus/"
fi
# Inputs up to 1 KiB from the start: a board needs a few dozen bytes of changes before it differs
# much from the default one, and libFuzzer's growing length limit would keep it at a few bytes
# for a long time.
"$target" -max_total_time="$seconds" -max_len=1024 -len_control=0 -timeout=60 -rss_limit_mb=4096 \
  -print_final_stats=1 \
  -artifact_prefix="$findings/$(basename "$target")-" "$work/corpus"
