#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and starts the program with
# the given arguments, e.g.  scripts/run.sh --mode cli --file examples/demo.json
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${QF_RUN_BUILD_DIR:-$ROOT/build-release}"

bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_BUILD_TESTS=OFF -DQF_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quenderfall
cd "$ROOT"
exec "$BUILD/app/quenderfall" "$@"
