#!/usr/bin/env bash
# Runs the X11 integration tests: starts a private Xvfb display and the
# one-field GTK window, prepares an espeak-ng dictation at 16 kHz, runs the
# test binary against them and stops everything it started (by pid).
# Usage: run_x11_tests.sh <test binary> <entry app> [gtest arguments]
set -euo pipefail
bin="$1"
app="$2"
shift 2
for tool in Xvfb xclip espeak-ng sox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_x11_tests: $tool is missing (scripts/bootstrap installs it)" >&2
    exit 77
  fi
done
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
. "$(dirname "${BASH_SOURCE[0]}")/../../stop-job.sh"
cleanup() {
  stop_job "$app_pid"
  stop_job "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" INT TERM

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "run_x11_tests: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

export QUORRIL_TEST_FIELD="$work/field.txt"
NO_AT_BRIDGE=1 GDK_BACKEND=x11 "$app" "$QUORRIL_TEST_FIELD" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 100); do
  [ -e "$QUORRIL_TEST_FIELD.ready" ] && break
  sleep 0.05
done
if [ ! -e "$QUORRIL_TEST_FIELD.ready" ]; then
  echo "run_x11_tests: the test window did not appear" >&2
  cat "$work/app.log" >&2
  exit 1
fi

# A sentence the demo speech model has never heard, in words it knows.
export QUORRIL_TEST_SENTENCE="never try to teach a pig to sing"
espeak-ng -v en-us -w "$work/speech.wav" "$QUORRIL_TEST_SENTENCE."
sox "$work/speech.wav" -r 16000 -c 1 -b 16 -e signed "$work/speech16.wav"
export QUORRIL_TEST_SPEECH_WAV="$work/speech16.wav"
"$bin" "$@"
