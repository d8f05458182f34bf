#!/usr/bin/env bash
# Runs the fuzzing service's build (.clusterfuzzlite/build.sh) on this machine with the service's
# environment set by hand, as its build image would (no Docker here), and checks what the service
# checks before it fuzzes:
#   - the build puts the targets and all they read in $OUT;
#   - with $OUT moved elsewhere and the build folder gone, each target runs 4 inputs of its own
#     and then every input of its seed corpus (so no path into the build tree is baked in);
#   - the targets carry the sanitizer's instrumentation and the module code the fuzzer's coverage.
# usage: tests/fuzz/check_service_build.sh [address|undefined]    (default: address)
# Needs clang's libc++ (the service compiles C++ against it): libc++-dev and libc++abi-dev.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
sanitizer=${1:-address}

for package in libc++-dev libc++abi-dev zip; do
  if [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" != ii* ]]; then
    echo "check_service_build.sh: installing $package"
    apt-get install -y -q "$package" >/dev/null
  fi
done

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/src" "$top/work" "$top/out"
ln -s "$root" "$top/src/platform"

# The service's compiler flags for the chosen sanitizer, libFuzzer as the engine.
common="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
case "$sanitizer" in
address) flags="-fsanitize=address -fsanitize-address-use-after-scope" ;;
undefined)
  # Unsigned wrap-around is reported and the run goes on; every other check stops it.
  checks=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null
  checks=$checks,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow
  checks=$checks,unreachable,vla-bound,vptr
  flags="-fsanitize=$checks,unsigned-integer-overflow -fno-sanitize-recover=$checks"
  ;;
*)
  echo "usage: $0 [address|undefined]" >&2
  exit 1
  ;;
esac
export CC=clang CXX=clang++ SANITIZER=$sanitizer FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64
# The service's libFuzzer is built against its libc++; Debian's against libstdc++, which the
# engine therefore brings along here (the two libraries' names do not collide).
export LIB_FUZZING_ENGINE="-fsanitize=fuzzer -l:libstdc++.so.6"
export CFLAGS="$common $flags -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS -stdlib=libc++"
export SRC="$top/src" WORK="$top/work" OUT="$top/out"

echo "== building as the service does ($sanitizer)"
(cd "$SRC/platform" && bash "$SRC/platform/.clusterfuzzlite/build.sh") >"$top/build.log" 2>&1 || {
  tail -40 "$top/build.log"
  exit 1
}

# The service runs the targets from a folder of its own, without the build folder.
mv "$OUT" "$top/moved"
mv "$WORK" "$top/work-gone"
out="$top/moved"

failed=0
targets=(LanSleepSmm CardReaderSmm CardReaderDxe BatteryIdDxe KbcSetupDxe DeviceFlagDxe
  BoardPpiPei ImageLoader)
for target in "${targets[@]}"; do
  program="$out/fuzz_$target"
  for file in "$program" "${program}_seed_corpus.zip" "$program.options"; do
    [[ -f $file ]] || {
      echo "FAIL $target: no $(basename "$file") in \$OUT"
      failed=1
    }
  done
  [[ -x $program ]] || continue

  # The sanitizer's checks and the fuzzer's coverage, as the service's build check counts them.
  case "$sanitizer" in
  address) pattern='call.*<__asan_report' ;;
  undefined) pattern='call.*<__ubsan_handle' ;;
  esac
  checks=$(objdump -d --no-show-raw-insn "$program" | grep -c "$pattern" || true)
  if [[ $target == ImageLoader ]]; then
    covered=$program # the loader is compiled into the target
  else
    covered=$(find "$out/host-images" -name '*.so' | head -1) # the module code
  fi
  counters=$(objdump -h "$covered" | grep -c '__sancov_cntrs' || true)
  if ((checks < 10 || counters == 0)); then
    echo "FAIL $target: $checks sanitizer checks, coverage counters in $(basename "$covered"): $counters"
    failed=1
  fi

  corpus="$top/corpus-$target"
  mkdir -p "$corpus"
  unzip -q "${program}_seed_corpus.zip" -d "$corpus"
  seeds=$(find "$corpus" -type f | wc -l)
  # The module targets also with the shipped code's edges as the guide (their differential loads
  # host-images-uncovered/ beside them).
  guides=(host)
  [[ $target == ImageLoader ]] || guides+=(real)
  ran=1
  for guide in "${guides[@]}"; do
    (cd "$top" && FUZZ_GUIDE=$guide "$program" -runs=4 -seed=1 >"$top/$target-runs.log" 2>&1) ||
      { ran=0; break; }
  done
  if ((ran)) &&
    (cd "$top" && find "$corpus" -type f -print0 | xargs -0 "$program" >"$top/$target-seeds.log" 2>&1); then
    echo "ok   $target: 4 inputs per guide (${guides[*]}), $seeds seed inputs, $checks sanitizer checks"
  else
    echo "FAIL $target:"
    tail -20 "$top/$target-runs.log" "$top/$target-seeds.log"
    failed=1
  fi
done
exit $failed
