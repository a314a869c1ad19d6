#!/usr/bin/env bash
# Runs the X11 key-state tests against a private virtual display, started
# and stopped (by process id) here. Xvfb picks a free display number itself
# (-displayfd), so parallel runs never share a server. With a second
# argument, the one-field GTK window is started as the focused application
# (QUORRIL_TEST_FIELD names the file it writes its text to). Usage:
# x11_keys_test.sh TEST_BINARY [ENTRY_APP]
set -u
binary="$1"
entry="${2:-}"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
work="$(mktemp -d)"
app_pid=""
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
. "$(dirname "${BASH_SOURCE[0]}")/../stop-job.sh"
cleanup() {
  stop_job "$app_pid"
  stop_job "$xvfb"
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 150); do [ -s "$work/display" ] && break; sleep 0.1; done
number="$(tr -d '[:space:]' <"$work/display")"
[ -n "$number" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$number"
for _ in $(seq 150); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
if [ -n "$entry" ]; then
  export QUORRIL_TEST_FIELD="$work/field.txt"
  NO_AT_BRIDGE=1 GDK_BACKEND=x11 "$entry" "$QUORRIL_TEST_FIELD" >"$work/entry.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 100); do [ -e "$QUORRIL_TEST_FIELD.ready" ] && break; sleep 0.05; done
  [ -e "$QUORRIL_TEST_FIELD.ready" ] || { echo "the test window did not appear"; cat "$work/entry.log"; exit 1; }
fi
"$binary"
