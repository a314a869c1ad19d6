#!/usr/bin/env bash
# Runs the X11 key-state tests against a private virtual display, started
# and stopped (by process id) here. Xvfb picks a free display number itself
# (-displayfd), so parallel runs never share a server. Usage:
# x11_keys_test.sh TEST_BINARY
set -u
binary="$1"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
work="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 150); do [ -s "$work/display" ] && break; sleep 0.1; done
number="$(tr -d '[:space:]' <"$work/display")"
[ -n "$number" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$number"
for _ in $(seq 150); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
"$binary"
