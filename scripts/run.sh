#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and starts the program with
# the given arguments, e.g.  scripts/run.sh --mode cli --file examples/demo.json
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${QF_RUN_BUILD_DIR:-$ROOT/build-release}"

# shellcheck source=scripts/progress.sh
source "$ROOT/scripts/progress.sh"
PROGRESS_TAG=run.sh

bash "$ROOT/scripts/install-deps.sh"
# CMake's own lines go to a log, shown when it fails; the compiler's as they come.
mkdir -p "$BUILD"
STEP_LOG=$BUILD/configure-output.log
: >"$STEP_LOG"
run_step "configuring the Release build in $BUILD" \
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_BUILD_TESTS=OFF -DQF_BUILD_BENCH=OFF
say "building the program"
watched - "building the program" '' cmake --build "$BUILD" -j "$(nproc)" --target quenderfall
cd "$ROOT"
exec "$BUILD/app/quenderfall" "$@"
