#!/usr/bin/env bash
# Coverage of the module code (modules/ and lib/) that the kept fuzz corpus reaches.
#
# The host images are built a second time with clang's source-based coverage
# (-fprofile-instr-generate -fcoverage-mapping, no sanitizers) into COVBUILD; each fuzz target of
# the sanitizer build BUILD then replays its corpus on those images (FUZZ_HOST_IMAGE_DIR, host
# images only), one process per input: an image copy that the simulator reuses gets its
# writable data back, counters included, so each process writes its profile at exit, merged per
# image. llvm-profdata and llvm-cov (Debian's llvm package) make the report: per image, the
# lines and regions of its own sources and of the lib/ code linked into it, then all images.
# Then the same corpus on the shipped images, from their debug companions' line tables, beside
# the host images' lines, with the lines one side reaches and the other does not.
#
# usage: coverage.sh [BUILD [COVBUILD]]   (build/ and build-cov/ of this tree by default)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=${1:-$root/build}
cov=${2:-$root/build-cov}
modules=(LanSleepSmm:lan_sleep_smm CardReaderSmm:card_reader_smm CardReaderDxe:card_reader_dxe
  BatteryIdDxe:battery_id_dxe KbcSetupDxe:kbc_setup_dxe DeviceFlagDxe:device_flag_dxe
  BoardPpiPei:board_ppi_pei)
names=("${modules[@]%%:*}")

for tool in llvm-profdata llvm-cov; do
  command -v "$tool" >/dev/null || {
    echo "coverage.sh: $tool is missing (apt-get install llvm)" >&2
    exit 1
  }
done
for name in "${names[@]}"; do
  [[ -x $build/tests/fuzz/fuzz_$name ]] || {
    echo "coverage.sh: $build/tests/fuzz/fuzz_$name is not built" >&2
    exit 1
  }
done

if [[ ! -f $cov/CMakeCache.txt ]]; then
  CXX=clang++ cmake -S "$root" -B "$cov" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DPLATFORM_SANITIZE=OFF -DPLATFORM_BUILD_FIRMWARE=OFF \
    "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" >/dev/null
fi
cmake --build "$cov" --parallel 2 --target "${names[@]}" >/dev/null

profile="$cov/fuzz-profile"
rm -rf "$profile"
mkdir -p "$profile"
inputs=0
for name in "${names[@]}"; do
  for input in "$root/tests/fuzz/corpus/$name"/*; do
    if ! LLVM_PROFILE_FILE="$profile/%m.profraw" FUZZ_DIFFERENTIAL_EVERY=0 \
      FUZZ_HOST_IMAGE_DIR="$cov/host-images" "$build/tests/fuzz/fuzz_$name" "$input" \
      >"$profile/last.log" 2>&1; then
      echo "coverage.sh: fuzz_$name failed on $input:" >&2
      tail -n 20 "$profile/last.log" >&2
      exit 1
    fi
    inputs=$((inputs + 1))
  done
done
# Each image wrote one profile (its copies merged into it); which one is found by the functions
# it counts, all of which that image defines. One profile per image: a lib/ function that two
# images compiled apart would clash in a merged one.
declare -A profile_of
for entry in "${modules[@]}"; do
  name=${entry%%:*}
  llvm-nm --defined-only --just-symbol-name "$cov/host-images/$name.so" | sort -u \
    >"$profile/$name.symbols"
done
for raw in "$profile"/*.profraw; do
  llvm-profdata show --all-functions "$raw" | sed -n 's/^  \(.*\):$/\1/p' | sed 's/^.*\.cc://' |
    sort -u >"$raw.functions"
  best="" best_count=-1
  for name in "${names[@]}"; do
    count=$(comm -12 "$raw.functions" "$profile/$name.symbols" | wc -l)
    if ((count > best_count)); then best=$name best_count=$count; fi
  done
  if [[ -n ${profile_of[$best]:-} ]]; then
    echo "coverage.sh: two profiles look like $best's ($raw, ${profile_of[$best]})" >&2
    exit 1
  fi
  profile_of[$best]=$raw
done

# The TOTAL line of a report: lines covered, lines, regions covered, regions.
totals() {
  llvm-cov report "$@" | awk '$1 == "TOTAL" { print $8 - $9, $8, $2 - $3, $2 }'
}
cell() { awk -v c="$1" -v n="$2" 'BEGIN { printf "%d/%d %.1f%%", c, n, n ? 100 * c / n : 0 }'; }

echo "Corpus inputs replayed: $inputs (host images only, one process each)"
printf "%-14s | %-18s %-18s | %-18s %-18s\n" image "own lines" "own regions" "lib/ lines" \
  "lib/ regions"
sum=(0 0 0 0 0 0 0 0)
for entry in "${modules[@]}"; do
  name=${entry%%:*} dir=${entry##*:}
  image="$cov/host-images/$name.so"
  if [[ -z ${profile_of[$name]:-} ]]; then
    echo "coverage.sh: no profile for $name: the corpus never loaded it" >&2
    exit 1
  fi
  llvm-profdata merge -o "$profile/$name.profdata" "${profile_of[$name]}"
  read -r ol on orc orn < <(totals "$image" -instr-profile "$profile/$name.profdata" \
    "$root/modules/$dir")
  read -r ll ln lrc lrn < <(totals "$image" -instr-profile "$profile/$name.profdata" "$root/lib")
  printf "%-14s | %-18s %-18s | %-18s %-18s\n" "$name" "$(cell "$ol" "$on")" \
    "$(cell "$orc" "$orn")" "$(cell "$ll" "$ln")" "$(cell "$lrc" "$lrn")"
  new=("$ol" "$on" "$orc" "$orn" "$ll" "$ln" "$lrc" "$lrn")
  for i in "${!sum[@]}"; do sum[i]=$((sum[i] + new[i])); done
done
printf "%-14s | %-18s %-18s | %-18s %-18s\n" "all seven" "$(cell "${sum[0]}" "${sum[1]}")" \
  "$(cell "${sum[2]}" "${sum[3]}")" "$(cell "${sum[4]}" "${sum[5]}")" \
  "$(cell "${sum[6]}" "${sum[7]}")"
echo "(lib/ counted once per image it is linked into)"
echo "Per file: llvm-cov report $cov/host-images/NAME.so -instr-profile $profile/NAME.profdata"

# The same corpus on the shipped images: each target replays its whole corpus in one process on
# the real back-end alone, which writes the lines of the module's image it executed, from the
# image's debug companion, as lcov. The host side's lines come from llvm-cov as lcov too.
# Compared are the lines of modules/<module> and lib/ that have code in both builds: a line the
# other compiler folded away or inlined elsewhere is neither reached nor missed.
echo
echo "Host images beside the shipped images (lines of the module's own sources and lib/ with code in both)"
printf "%-14s | %-18s %-18s | %s\n" image host shipped "reached on one only"
for entry in "${modules[@]}"; do
  name=${entry%%:*} dir=${entry##*:}
  if ! FUZZ_GUIDE=real FUZZ_DIFFERENTIAL_EVERY=0 FUZZ_REAL_COVERAGE="$profile/$name.real.info" \
    "$build/tests/fuzz/fuzz_$name" "$root/tests/fuzz/corpus/$name"/* >"$profile/last.log" 2>&1; then
    echo "coverage.sh: fuzz_$name failed on the shipped images:" >&2
    tail -n 20 "$profile/last.log" >&2
    exit 1
  fi
  llvm-cov export -format=lcov "$cov/host-images/$name.so" \
    -instr-profile "$profile/$name.profdata" >"$profile/$name.host.info"
  awk -v root="$root/" -v own="$root/modules/$dir/" -v lib="$root/lib/" -v name="$name" \
    -v list="$profile/$name.one-side.txt" '
    /^SF:/ { file = substr($0, 4); keep = index(file, own) == 1 || index(file, lib) == 1
             short = substr(file, length(root) + 1) }
    keep && /^DA:/ { split(substr($0, 4), f, ","); key = short ":" f[1]
                     if (FILENAME ~ /host\.info$/) host[key] += f[2]; else real[key] += f[2] }
    END {
      for (key in host) if (key in real) {
        both++; h += host[key] > 0; r += real[key] > 0
        if (host[key] > 0 && real[key] == 0) print "  host only:    " key > list
        if (real[key] > 0 && host[key] == 0) print "  shipped only: " key > list
        one += (host[key] > 0) != (real[key] > 0)
      }
      printf "%-14s | %-18s %-18s | %d\n", name, sprintf("%d/%d %.1f%%", h, both, both ? 100 * h / both : 0),
        sprintf("%d/%d %.1f%%", r, both, both ? 100 * r / both : 0), one
    }' "$profile/$name.host.info" "$profile/$name.real.info"
  touch "$profile/$name.one-side.txt"
done
for name in "${names[@]}"; do
  if [[ -s $profile/$name.one-side.txt ]]; then
    echo "$name, lines reached on one side only:"
    sort -t: -k1,1 -k2,2n "$profile/$name.one-side.txt"
  fi
done
echo "lcov files: $profile/NAME.host.info and $profile/NAME.real.info (genhtml renders either)"
