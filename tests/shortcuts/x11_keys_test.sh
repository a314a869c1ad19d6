#!/usr/bin/env bash
# Runs the X11 key-state tests against a private virtual display, started
# and stopped (by process id) here. Usage: x11_keys_test.sh TEST_BINARY
set -u
binary="$1"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
for n in $(seq 141 190); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
log="$(mktemp)"
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >"$log" 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$log"; }
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 150); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
xdotool getmouselocation >/dev/null 2>&1 || { echo "Xvfb did not start on $display:"; cat "$log"; exit 1; }
"$binary"
