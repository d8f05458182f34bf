#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, then runs boardsim, which loads the
# seven modules onto the simulated board (the built-in default board unless told otherwise).
# Any arguments are passed on to boardsim, e.g. `bash scripts/run-boardsim.sh --help`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" >&2
exec "$root/build/tools/boardsim/boardsim" "$@"
