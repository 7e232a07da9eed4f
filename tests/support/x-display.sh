#!/bin/sh
# Runs a test on a private virtual X display with a window manager, as a desktop shows the
# window: xvfb-run picks a free display number, openbox manages the windows, Qt uses xcb.
# Usage: x-display.sh <test executable> [arguments]
for tool in xvfb-run xauth openbox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "x-display: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done
export QT_QPA_PLATFORM=xcb
# The X platform's OpenGL driver leaves allocations behind in a library it unloads at exit,
# which no suppression can name; leaks are checked by the tests on the offscreen platform.
# AddressSanitizer's other checks and UndefinedBehaviorSanitizer stay on.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
exec xvfb-run -a -s "-screen 0 1400x900x24" sh -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  # The window manager takes the display in well under a second.
  sleep 1
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "x-display: openbox did not start" >&2
    exit 1
  fi
  "$@"
  status=$?
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  exit "$status"
' x-display "$@"
