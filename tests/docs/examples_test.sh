#!/usr/bin/env bash
# Every example in README.md and docs/*.md runs as written.
#
# How the guides mark their examples (fenced code blocks, by the block's info string):
#   ```sh          runnable commands, one per line, written as typed at the shell, with no
#                  prompt; a line ending in "\" goes on on the next line; "#" lines are comments.
#                  A command must exit 0, unless it ends in a comment "# exit N" that names the
#                  status it must end with (a failing --strict run, say).
#   ```events      an event script: run on the default board as boardsim --strict --events FILE,
#                  which must exit 0 (every expect line holds).
#   ```json board  a whole board file: run as boardsim --board FILE with the default script,
#                  which must exit 0.
#   anything else  not run: ```console for commands that cannot run here (building from scratch,
#                  installing, packaging, interactive gdb sessions, fuzzing for time), ```text for
#                  output, ```json for excerpts of JSON. The OVMF boot of tests/ovmf/run_ovmf.sh
#                  (QEMU, about 7 s) runs once: README.md shows it as ```sh, docs/testing.md as
#                  ```console.
# Each board example (```json board blocks and docs/examples/*.json) has a name of its own.
# Every docs/examples/NAME the guides mention, and every relative link target, exists.
#
# Where the commands run: in a fresh folder per guide holding a symbolic link to each top-level
# entry of the source tree (docs/, tests/, ...), with build/ linked to BUILD_DIR, so paths read as
# from the source tree's root while whatever a command writes (my.json, serial.log) lands in the
# folder. The commands of one guide run in order in one folder: a later one may use a file an
# earlier one wrote. "boardsim" is BOARDSIM through PATH, and build/tools/boardsim/boardsim is
# replaced by BOARDSIM's path.
#
# usage: examples_test.sh BOARDSIM SOURCE_DIR [BUILD_DIR]
#   BUILD_DIR defaults to the build tree BOARDSIM lies in (BUILD_DIR/tools/boardsim/boardsim).
set -uo pipefail

boardsim=$(realpath "$1")
source_dir=$(realpath "$2")
build_dir=$(realpath "${3:-$(dirname "$boardsim")/../..}")
[[ -x $boardsim ]] || { echo "examples_test: $boardsim is not a program" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$boardsim" "$work/bin/boardsim"

failures=0
commands=0
fail() { # WHERE WHAT OUTPUT-FILE
  echo "FAIL $1: $2" >&2
  if [[ -n ${3:-} ]]; then
    echo "---- output (last 60 lines):" >&2
    tail -n 60 "$3" >&2
    echo "----" >&2
  fi
  failures=$((failures + 1))
}

# A fresh folder that looks like the source tree's root.
sandbox() {
  local dir entry
  dir=$(mktemp -d "$work/run.XXXXXX")
  for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
    case ${entry##*/} in
    build | build-* | .git) ;;
    *) [[ -e $entry ]] && ln -s "$entry" "$dir/${entry##*/}" ;;
    esac
  done
  ln -s "$build_dir" "$dir/build"
  echo "$dir"
}

# run WHERE DIR EXPECTED-STATUS COMMAND
run() {
  local where=$1 dir=$2 expected=$3 command=$4 status=0
  command=${command//build\/tools\/boardsim\/boardsim/$boardsim}
  commands=$((commands + 1))
  (cd "$dir" && PATH="$work/bin:$PATH" timeout 300 bash -c "$command") >"$work/out" 2>&1 ||
    status=$?
  if ((status != expected)); then
    fail "$where" "\`$4\` exited with status $status, expected $expected" "$work/out"
    return 1
  fi
}

# The guide's fenced blocks as records "INFO<US>LINE<US>TEXT<NUL>", TEXT the block's lines with
# the fence's indentation taken off, LINE the number of the block's first line.
blocks() {
  awk 'BEGIN { ORS = "" }
    !inside && match($0, /^ *```/) {
      indent = RLENGTH - 3; info = substr($0, RLENGTH + 1); gsub(/^ +| +$/, "", info)
      inside = 1; first = NR + 1; text = ""; next
    }
    inside && $0 ~ /^ *``` *$/ {
      printf "%s\037%d\037%s%c", info, first, text, 0; inside = 0; next
    }
    inside {
      line = $0
      for (i = 0; i < indent && substr(line, 1, 1) == " "; i++) line = substr(line, 2)
      text = text line "\n"
    }' "$1"
}

declare -A board_names=()
# A board's name, as the account's first line gives it.
board_name() { # WHERE FILE
  local first
  first=$(cd "$work" && "$boardsim" --board "$2" -e 'advance 0' 2>&1 | head -n 1)
  if [[ $first =~ ^Board\ \"([^\"]*)\" ]]; then
    local name=${BASH_REMATCH[1]}
    if [[ -n ${board_names[$name]:-} ]]; then
      fail "$1" "the board name \"$name\" is also the name of the board at ${board_names[$name]}"
    fi
    board_names[$name]=$1
  else
    fail "$1" "boardsim does not run the board: $first"
  fi
}

for example in "$source_dir"/docs/examples/*.json; do
  board_name "docs/examples/${example##*/}" "$example"
done

guides=("$source_dir/README.md" "$source_dir"/docs/*.md)
for guide in "${guides[@]}"; do
  name=${guide#"$source_dir"/}
  dir=$(sandbox)

  # Files and links the guide names.
  while read -r path; do
    [[ -e $source_dir/$path ]] || fail "$name" "names $path, which does not exist"
  done < <(grep -o 'docs/examples/[A-Za-z0-9._-]*[A-Za-z0-9_-]' "$guide" | sort -u)
  while read -r target; do
    target=${target%%#*}
    [[ -z $target || $target == *://* || $target == mailto:* ]] && continue
    [[ -e $(dirname "$guide")/$target ]] || fail "$name" "links to $target, which does not exist"
  done < <(grep -o '\](\([^)]*\))' "$guide" | sed 's/^](\(.*\))$/\1/' | sort -u)

  while IFS=$'\037' read -r -d '' info first text; do
    case $info in
    sh)
      number=$first command="" start=$first
      while IFS= read -r line; do
        if [[ -z $command ]]; then
          start=$number
        fi
        number=$((number + 1))
        if [[ $line == *\\ ]]; then
          command+="${line%\\} "
          continue
        fi
        command+=$line
        if [[ $command =~ ^[[:space:]]*(#|$) ]]; then
          command=""
          continue
        fi
        expected=0
        if [[ $command =~ \#[[:space:]]*exit[[:space:]]+([0-9]+)[[:space:]]*$ ]]; then
          expected=${BASH_REMATCH[1]}
        fi
        run "$name:$start" "$dir" "$expected" "$command" || true
        command=""
      done <<<"${text%$'\n'}"
      ;;
    events)
      printf '%s' "$text" >"$dir/example-$first.events"
      run "$name:$first (event script)" "$dir" 0 \
        "boardsim --strict --events example-$first.events" || true
      ;;
    "json board")
      printf '%s' "$text" >"$dir/example-$first.json"
      run "$name:$first (board file)" "$dir" 0 "boardsim --board example-$first.json" &&
        board_name "$name:$first" "$dir/example-$first.json"
      ;;
    esac
  done < <(blocks "$guide")
done

if ((failures > 0)); then
  echo "examples_test: $failures failures (of $commands examples run)" >&2
  exit 1
fi
echo "examples_test: $commands examples from ${#guides[@]} guides ran as written"
