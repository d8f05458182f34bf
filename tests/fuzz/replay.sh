#!/bin/sh
# Runs one fuzz target over every input kept for it, once each, and nothing else: the kept corpus
# and the regression inputs (findings fixed since), every input on both back-ends. Deterministic:
# the same inputs every time, however fast the machine. A finding fails the run and is kept in
# FINDINGS.
# usage: replay.sh TARGET FINDINGS DIR...
set -eu
target=$1 findings=$2
shift 2
mkdir -p "$findings"
inputs=$(mktemp)
trap 'rm -f "$inputs"' EXIT
for dir in "$@"; do
  if [ -d "$dir" ]; then
    find "$dir" -type f ! -name '*.md' >>"$inputs"
  fi
done
count=$(wc -l <"$inputs")
if [ "$count" -eq 0 ]; then
  echo "replay.sh: no inputs for $(basename "$target") in $*" >&2
  exit 1
fi
# Given files rather than a folder, libFuzzer runs each once, as it is, and stops.
sort "$inputs" | xargs "$target" -timeout=60 -rss_limit_mb=4096 \
  -artifact_prefix="$findings/$(basename "$target")-"
echo "replay.sh: $(basename "$target"): $count inputs, each run once"
