#!/usr/bin/env bash
# Installs what is missing, builds the Debug configuration with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${QF_TEST_BUILD_DIR:-$ROOT/build-test}"

# shellcheck source=scripts/progress.sh
source "$ROOT/scripts/progress.sh"
PROGRESS_TAG=test.sh

bash "$ROOT/scripts/install-deps.sh"

say "configuring the Debug build with the sanitizers in $BUILD"
watched - "configuring the build" '' \
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQF_SANITIZE=ON -DQF_BUILD_BENCH=ON
say "building the program, its tests and benchmarks"
watched - "building" '' cmake --build "$BUILD" -j "$(nproc)"
say "running the tests"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_odr_violation=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/.ci/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen

# Every skipped test adds a line to this file; the list is printed at the end.
export QF_SKIPPED_LOG="$BUILD/skipped-tests.txt"
: > "$QF_SKIPPED_LOG"

cd "$BUILD"
status=0
ctest --output-on-failure -j "${QF_TEST_JOBS:-2}" "$@" || status=$?
if [ -s "$QF_SKIPPED_LOG" ]; then
  echo "Skipped tests (a missing peer fails instead when CI is set):"
  sort "$QF_SKIPPED_LOG" | sed 's/^/  /'
fi
exit "$status"
