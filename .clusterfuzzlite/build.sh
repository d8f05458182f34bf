#!/bin/bash -eu
set -euo pipefail
# The fuzzing service's build (ClusterFuzzLite or OSS-Fuzz): the eight fuzz targets compiled with
# the service's $CC/$CXX and $CFLAGS/$CXXFLAGS (its sanitizer: address, or undefined as a build
# of its own), linked with $LIB_FUZZING_ENGINE, and everything a target reads at run time put in
# $OUT beside it:
#   fuzz_<Target>                    the targets
#   host-images/                     the modules built for the host, loaded by the targets
#   host-images-uncovered/           the same without coverage: the differential of a run that
#                                    the shipped code's edges guide (FUZZ_GUIDE=real)
#   firmware/                        the shipped firmware images and their volume
#   fuzz_<Target>_seed_corpus.zip    the corpus kept in tests/fuzz/corpus/<Target>
#   fuzz_<Target>.options            the libFuzzer options the targets are run with
# A target finds the images beside itself once the build folders are gone.
src="$SRC/platform"
build="$WORK/build"

case "${SANITIZER:-address}" in
address | undefined) ;;
*)
  echo "build.sh: the targets are built for the address and undefined sanitizers only" >&2
  exit 1
  ;;
esac

# Tools that run during the build (the packaging tool, the dependency-expression compiler) are
# compiled with the service's flags as well; leaks at their exit are not findings.
export ASAN_OPTIONS=detect_leaks=0

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DPLATFORM_FUZZING_SERVICE=ON \
  -DPLATFORM_FUZZING_ENGINE="$LIB_FUZZING_ENGINE"
targets=(LanSleepSmm CardReaderSmm CardReaderDxe BatteryIdDxe KbcSetupDxe DeviceFlagDxe
  BoardPpiPei ImageLoader)
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}" \
  uncovered_host_images

rm -rf "$OUT/host-images" "$OUT/host-images-uncovered" "$OUT/firmware"
cp -r "$build/host-images" "$OUT/host-images"
cp -r "$build/host-images-uncovered" "$OUT/host-images-uncovered"
cp -r "$build/firmware" "$OUT/firmware"
for target in "${targets[@]}"; do
  cp "$build/tests/fuzz/fuzz_$target" "$OUT/"
  rm -f "$OUT/fuzz_${target}_seed_corpus.zip"
  zip -q -j "$OUT/fuzz_${target}_seed_corpus.zip" "$src/tests/fuzz/corpus/$target"/*
  # Inputs up to 1 KiB from the start: a board needs a few dozen bytes of changes before it
  # differs much from the default one.
  printf '[libfuzzer]\nmax_len = 1024\nlen_control = 0\n' >"$OUT/fuzz_$target.options"
done
