#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what landed there, then runs the
# installed boardsim from another working directory on the default board, on the host images and
# on the shipped ones: it must find the images beside itself and give the build tree's account,
# and so must the whole prefix moved elsewhere.
#
# install_test.sh CMAKE SOURCE_DIR BUILD_DIR BUILT_BOARDSIM FIRMWARE_DIR HOST_IMAGE_DIR DATA_DIR
#                 DOC_DIR ARCH/NAME...
# (the *_DIR after BUILT_BOARDSIM relative to the prefix; one ARCH/NAME per deliverable image)
set -euo pipefail

cmake=$1 source_dir=$2 build_dir=$3 built_boardsim=$4
firmware_dir=$5 host_image_dir=$6 data_dir=$7 doc_dir=$8
shift 8
images=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir "$work/elsewhere"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log"

# What the prefix holds: the two programs, each deliverable with its debug companion and host
# image, the volume, the board file, the guide and its docs, and nothing else (no test images, no
# test or fuzz programs).
expected=(bin/boardsim bin/fwpack "$firmware_dir/platform-modules.fv"
          "$data_dir/default_board.json" "$doc_dir/README.md")
for image in "${images[@]}"; do
  expected+=("$firmware_dir/$image.efi" "$firmware_dir/$image.debug.efi"
             "$host_image_dir/${image#*/}.so")
done
(cd "$prefix" && find . -type f -not -path "./$doc_dir/docs/*" | sed 's|^\./||' | sort) \
  >"$work/installed.txt"
printf '%s\n' "${expected[@]}" | sort >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/installed.txt" >&2 ||
  fail "the installed files are not the deliverables, the board file and the docs"
cmp "$source_dir/sim/board/default_board.json" "$prefix/$data_dir/default_board.json" ||
  fail "the default board file is not installed as it is in the sources"
cmp "$source_dir/README.md" "$prefix/$doc_dir/README.md" || fail "README.md is not installed"
diff -r "$source_dir/docs" "$prefix/$doc_dir/docs" >&2 ||
  fail "the docs directory is not installed whole"
"$prefix/bin/fwpack" --help >/dev/null || fail "the installed fwpack does not run"

# boardsim's JSON account of the default board and script, in $work/NAME.json, with every path
# under the image directory DIR it should have read written as @IMAGES@ (the directory itself, and
# with the shipped images each image file and debug companion the account names).
account() { # NAME DIR BOARDSIM ARG...
  local name=$1 dir=$2 program=$3
  shift 3
  local status=0 text
  text=$(cd "$work/elsewhere" && "$program" --json "$@" 2>"$work/$name.err") || status=$?
  if [[ $status -ne 0 ]]; then
    fail "$name: boardsim $* exited with $status"
    cat "$work/$name.err" >&2
  fi
  printf '%s\n' "${text//"$dir"/@IMAGES@}" >"$work/$name.json"
  grep -qF '"image_dir": "@IMAGES@"' "$work/$name.json" ||
    fail "$name: the account's image directory is not $dir:" \
      "$(grep -F '"image_dir"' "$work/$name.json")"
}
# The same account as REFERENCE's, paths into the image directory apart.
expect_same() { # NAME REFERENCE
  diff -u "$work/$2.json" "$work/$1.json" >&2 || fail "$1: the account differs from $2's"
}

# Where each back-end's images are, in the build tree and under the prefix.
built_dir() { [[ $1 == host ]] && echo "$build_dir/host-images" || echo "$build_dir/firmware"; }
installed_dir() { [[ $1 == host ]] && echo "$host_image_dir" || echo "$firmware_dir"; }

for backend in host real; do
  account "built-$backend" "$(built_dir $backend)" "$built_boardsim" --images $backend
  account "installed-$backend" "$prefix/$(installed_dir $backend)" "$prefix/bin/boardsim" \
    --images $backend
  expect_same "installed-$backend" "built-$backend"
done

# An image directory given on the command line still wins over the installed one.
account explicit "$build_dir/host-images" "$prefix/bin/boardsim" --images host \
  --image-dir "$build_dir/host-images"
expect_same explicit built-host

# The prefix moved elsewhere as a whole: the old place is gone, the new one is found.
mv "$prefix" "$work/moved"
for backend in host real; do
  account "moved-$backend" "$work/moved/$(installed_dir $backend)" "$work/moved/bin/boardsim" \
    --images $backend
  expect_same "moved-$backend" "built-$backend"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed tree: programs, images, board file and docs in place; boardsim finds its images" \
  "in place and moved"
