#!/usr/bin/env bash
# Runs the window's form layout test on a virtual X display with a window manager and
# saves a screenshot of the whole screen for every connection form, at 1280x800 and at
# the smallest window (600x600), scrolled to the top and to the end, with every switch on.
# Usage: scripts/ui-screenshots.sh OUTPUT_DIR [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(mkdir -p "${1:?output folder}" && cd "$1" && pwd)"
BUILD="${2:-$ROOT/build-test}"

# Leak checks belong to the test suite; under X the platform plugin leaves its own behind.
export ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0"
export QF_UI_SCREENSHOT_DIR="$OUT"
export QT_QPA_PLATFORM=xcb

xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  openbox & wm=$!
  sleep 1
  "$0" formFieldsStayInsideTheBody; status=$?
  kill "$wm"
  exit "$status"
' "$BUILD/tests/app/test_main_window"
