#!/usr/bin/env bash
# GDB and genhtml against boardsim on the shipped images, as a firmware engineer uses them:
#   the x64 phase: break at PrepareForSleep by name (both SMM copies) and at a source line, read a
#   register, print arguments and a module global, step, stop at a device register's access,
#   print the last trace line and the account so far, and continue to the end;
#   the IA32 phase: the same for the PEI module;
#   the account of a debugged run is the account of a run without the debugger;
#   --coverage writes lcov that genhtml renders, with PrepareForSleep's lines hit.
# usage: gdb_session.sh BOARDSIM WORKDIR
set -euo pipefail
boardsim=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "gdb_session: $*" >&2
  exit 1
}
for tool in gdb genhtml; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

"$boardsim" --images real >"$work/plain.txt"

# Starts boardsim waiting for gdb on a free port, runs the gdb script $2 against it, and leaves
# gdb's output in $work/$1.gdb.out and boardsim's account in $work/$1.txt.
session() {
  local name=$1 script=$2
  shift 2
  "$boardsim" --images real --gdb 0 "$@" >"$work/$name.txt" 2>"$work/$name.err" &
  local pid=$! port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^boardsim: gdb stub on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/$name.err")
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || fail "$name: boardsim named no port: $(cat "$work/$name.err")"
  {
    echo "set pagination off"
    echo "set confirm off"
    echo "set breakpoint pending on"
    echo "target remote 127.0.0.1:$port"
    echo "$script"
  } >"$work/$name.gdb"
  timeout 300 gdb -nx -batch -x "$work/$name.gdb" >"$work/$name.gdb.out" 2>&1 ||
    fail "$name: gdb failed: $(tail -n 20 "$work/$name.gdb.out")"
  wait "$pid" || fail "$name: boardsim exited $?: $(cat "$work/$name.err")"
}
expect() {
  local name=$1 pattern=$2
  grep -Eq -- "$pattern" "$work/$name.gdb.out" ||
    fail "$name: gdb's output has no line matching '$pattern':
$(cat "$work/$name.gdb.out")"
}

line=$(grep -n '^  DisarmBoardWake();' "$(dirname "$0")/../../modules/lan_sleep_smm/handlers.cc" |
  head -n 1 | cut -d: -f1)
[[ -n $line ]] || fail "no DisarmBoardWake() call in handlers.cc"
session x64 "break PrepareForSleep
break handlers.cc:$line
continue
info registers rip
print *This
print/x *SleepType
print LanSleepInterface.Config
info symbol This
next
continue
delete
monitor break-register LAN PMCSR
continue
monitor trace 3
monitor clear-breaks
monitor account
continue"
expect x64 '^Breakpoint 1 at .*\(2 locations\)|Breakpoint 1 \(PrepareForSleep\) pending'
expect x64 '^Breakpoint 1\.[12], PrepareForSleep \(This=0x[0-9a-f]+ .*handlers\.cc:[0-9]+'
expect x64 '^rip +0x[0-9a-f]+ +0x[0-9a-f]+ <PrepareForSleep\(LAN_SLEEP_PROTOCOL\*, UINT32\*\)\+[0-9]+>'
expect x64 'ApplyPowerPolicy = 0x[0-9a-f]+ <ApplyPowerPolicy\(LAN_SLEEP_PROTOCOL\*\)>, Config = 7'
expect x64 '^\$2 = 0x3$'
# The module global by name is the boot-time copy's, whose interface is never installed; the
# handler runs in the SMRAM copy, whose interface This points at.
expect x64 "^\\\$3 = 0 '.000'"
expect x64 '^.?LanSleepInterface[^ ]* in section \.data of .*/X64/\./LanSleepSmm\.debug\.efi'
expect x64 "^Breakpoint 2\.[12], PrepareForSleep .*handlers\.cc:$line"
# The register break stops after the next access to the LAN controller's PMCSR, which the last
# trace lines then show with the code that made it.
expect x64 '^Program received signal SIGTRAP'
expect x64 'LAN PMCSR .*LanSleepSmm \(SMRAM\)\+0x[0-9A-F]+ \[.* smm_access\.cc:[0-9]+'
expect x64 '^port and register breaks cleared'
expect x64 '^Board "default": '
expect x64 '\[Inferior 1 \(Remote target\) exited normally\]'
cmp -s "$work/plain.txt" "$work/x64.txt" ||
  fail "the debugged run's account differs: $(diff "$work/plain.txt" "$work/x64.txt" | head)"

pei_line=$(grep -n 'hob->Header.Name = BOARD_INDEX_HOB_GUID;' \
  "$(dirname "$0")/../../modules/board_ppi_pei/entry.cc" | cut -d: -f1)
[[ -n $pei_line ]] || fail "no BOARD_INDEX_HOB_GUID store in the PEI module's entry.cc"
session pei "break ModuleEntryPoint
break entry.cc:$pei_line
continue
info registers eip
continue
print/x boardIndex
next
next
continue" --gdb-phase pei
expect pei '^Breakpoint 1, .*ModuleEntryPoint \(.*entry\.cc:[0-9]+'
expect pei '^eip +0x[0-9a-f]+ +0x[0-9a-f]+ <ModuleEntryPoint'
expect pei "^Breakpoint 2, .*entry\\.cc:$pei_line"
expect pei '^\$1 = 0x3$'
expect pei '^[0-9]+[[:space:]]+if \(boardIndex >= kBoardPpiRows\)'
expect pei '\[Inferior 1 \(Remote target\) exited normally\]'
cmp -s "$work/plain.txt" "$work/pei.txt" || fail "the debugged PEI run's account differs"

"$boardsim" --images real --coverage "$work/run.info" >/dev/null
genhtml -q -o "$work/html" "$work/run.info" >"$work/genhtml.out" 2>&1 ||
  fail "genhtml failed: $(cat "$work/genhtml.out")"
[[ -f $work/html/index.html ]] || fail "genhtml wrote no index.html"
# PrepareForSleep's DisarmBoardWake() call ran in the default script's sleeps.
awk -v line="$line" '/^SF:.*lan_sleep_smm\/handlers\.cc$/ { in_file = 1 } /^end_of_record/ { in_file = 0 }
  in_file && $0 ~ "^DA:" line "," { split($0, f, ","); if (f[2] > 0) hit = 1 }
  END { exit hit ? 0 : 1 }' "$work/run.info" ||
  fail "handlers.cc:$line is not hit in $work/run.info"
echo "gdb_session: x64 and IA32 sessions and the coverage file as expected"
