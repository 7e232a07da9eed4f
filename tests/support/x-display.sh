#!/bin/sh
# Runs a test on a private virtual X display with a window manager, as a desktop shows the
# window: Xvfb takes the first display number that is free (-displayfd, so that X servers of
# other processes sharing the machine's socket namespace are never met), openbox manages the
# windows, Qt uses xcb.
# Usage: x-display.sh <test executable> [arguments]
for tool in Xvfb openbox; do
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

work=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
stop() {
  # A test may have held the window manager (SIGSTOP): it must run to take the TERM.
  [ -n "${wm:-}" ] && kill -CONT "$wm" 2>/dev/null && kill "$wm" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
tries=0
while ! grep -q '^[0-9]' "$work/display" 2>/dev/null; do
  tries=$((tries + 1))
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -gt 200 ]; then
    echo "x-display: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    stop
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
openbox >/dev/null 2>&1 &
wm=$!
# The window manager takes the display in well under a second.
sleep 1
if ! kill -0 "$wm" 2>/dev/null; then
  echo "x-display: openbox did not start" >&2
  stop
  exit 1
fi
# Tests that play a window manager busy elsewhere hold it for a while (SIGSTOP, SIGCONT).
export QF_WINDOW_MANAGER_PID="$wm"
"$@"
status=$?
stop
exit "$status"
