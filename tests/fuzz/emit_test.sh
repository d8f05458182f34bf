#!/usr/bin/env bash
# What a fuzz target leaves with FUZZ_EMIT_DIR replays in boardsim. The inputs: the first COUNT
# of the module's kept corpus, an empty input (its script is empty), and five bytes whose board
# the file format refuses (read from the end: one change, of kind 3, that gives the Setup
# variable 0 bytes). For each, the target writes the board and the event script into a fresh
# folder; its stderr names both files and the replay command; the event script is never empty
# without a word (a comment line in the file, a line on stderr); the board is named after its
# input, each input a name of its own; and the replay command, run as printed, ends as the
# target's words promise: 0, or 2 for a board the file format refuses (which stderr says was
# written all the same), 3 for a script that does not parse.
# usage: emit_test.sh TARGET BOARDSIM MODULE CORPUS COUNT
set -euo pipefail
target=$1 boardsim=$2 module=$3 corpus=$4 count=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

input=""
fail() {
  echo "emit_test.sh: $module input $input: $1" >&2
  echo "--- the target's stderr:" >&2
  cat "$work/err" >&2
  exit 1
}

: >"$work/empty-input"
printf '\x00\x00\x00\x03\x01' >"$work/refused-input"
mapfile -t inputs < <(find "$corpus" -type f ! -name '*.md' | sort | head -n "$count")
if ((${#inputs[@]} == 0)); then
  echo "emit_test.sh: no inputs in $corpus" >&2
  exit 1
fi
inputs+=("$work/empty-input" "$work/refused-input")

declare -A named=()
for input in "${inputs[@]}"; do
  out="$work/out"
  rm -rf "$out"
  mkdir "$out"
  : >"$work/err"
  FUZZ_EMIT_DIR="$out" "$target" "$input" >/dev/null 2>"$work/err" || fail "the target failed"

  grep -qF "wrote $out/board.json and $out/events" "$work/err" ||
    fail "stderr does not name the two files written"
  [[ -s "$out/events" ]] || fail "the events file is empty"
  if ! grep -qv '^#' "$out/events"; then
    grep -qF "the event script is empty: " "$work/err" ||
      fail "the events file holds no event and stderr does not say why"
  fi

  name=$(sed -n 's/^  "name": "\(.*\)",\{0,1\}$/\1/p' "$out/board.json")
  [[ "$name" =~ ^fuzz\ input\ [0-9a-f]{12}$ ]] || fail "the board is named \"$name\""
  [[ -z "${named[$name]:-}" ]] || fail "the board has the name of input ${named[$name]}"
  named[$name]=$input

  expected=0
  if grep -q '^refused: ' "$work/err"; then
    grep -qF "the board file was written all the same" "$work/err" ||
      fail "stderr does not say the refused board was written"
    expected=2
  elif grep -qF "the event script does not parse" "$work/err"; then
    expected=3
  fi
  replay=$(sed -n 's/^  replay: //p' "$work/err")
  [[ "$replay" == "$boardsim --board $out/board.json --events $out/events --only $module" ]] ||
    fail "the replay command is \"$replay\""
  status=0
  $replay >"$work/account" 2>&1 || status=$?
  if ((status != expected)); then
    cat "$work/account" >&2
    fail "the replay ended with status $status, expected $expected"
  fi
  if ((status == 0)) && ! grep -qF "Board \"$name\"" "$work/account"; then
    fail "the replay's account does not name the board \"$name\""
  fi
done
if ! grep -q '^refused: ' "$work/err"; then
  fail "the board of the last input, which the file format refuses, was not refused"
fi
echo "emit_test.sh: $module: ${#inputs[@]} inputs emitted and replayed"
