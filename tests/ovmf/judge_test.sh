#!/usr/bin/env bash
# run_ovmf.sh --judge on serial logs made from expected_report.txt: a report as the runner prints
# it on OVMF's console (carriage returns, terminal escapes) that holds every expected value
# passes; one that differs in a value, reports zero for a non-zero one, or lacks a value fails,
# and the line of that value says so.
# usage: judge_test.sh RUN_OVMF EXPECTED_REPORT
set -euo pipefail
run_ovmf=$1 expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The report that holds every expected value ("nonzero" as 0x1), each line as the console
# prints it, the first behind a cursor move.
{
  printf '\033[2J\033[01;01HBdsDxe: starting Boot0001\r\n'
  grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' -e '^\[' "$expected" |
    while read -r key value _; do
      [[ "$value" == nonzero ]] && value=0x1
      printf '@@ %s 0x%x\r\n' "$key" "$((value))"
    done
} >"$work/report.log"

# description | sed edit of the log | status | a line the judgement must print
cases=(
  "every value as expected||0|^run_ovmf: exit status 0:"
  "a value differs|s/^@@ lan.config 0x7/@@ lan.config 0x5/|1|^lan.config .* 0x5 .* DIFFERS: present"
  "zero for a non-zero value|s/^\(@@ start.LanSleepSmm\) 0x1/\1 0x0/|1|^start.LanSleepSmm .*DIFFERS"
  "a value is missing|/^@@ store.item51 /d|1|^store.item51 .* MISSING: the device flag"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r what edit want line <<<"$c"
  sed -e "$edit" "$work/report.log" >"$work/case.log"
  status=0
  bash "$run_ovmf" --judge "$work/case.log" >"$work/out" 2>&1 || status=$?
  if ((status != want)) || ! grep -q -- "$line" "$work/out"; then
    echo "judge_test.sh: $what: exit status $status, expected $want with a line matching" \
      "\"$line\"; run_ovmf.sh said:" >&2
    cat "$work/out" >&2
    failed=1
  fi
done
exit "$failed"
