#!/usr/bin/env bash
# Runs the PulseAudio integration tests against a private sound server that
# this script starts and stops: a null sink "out" as the output and a pipe
# source "mic" as the microphone, into which the tests write espeak-ng speech.
# Usage: run_pulse_tests.sh <test binary> [gtest arguments]
set -euo pipefail
bin="$1"
shift
for tool in pulseaudio pactl espeak-ng sox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_pulse_tests: $tool is missing (scripts/bootstrap installs it)" >&2
    exit 77
  fi
done

runtime="$(mktemp -d)"
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
export PULSE_RUNTIME_PATH="$runtime/pulse"
unset PULSE_SERVER
pulse_pid=""
. "$(dirname "${BASH_SOURCE[0]}")/../stop-job.sh"
cleanup() {
  stop_job "$pulse_pid"
  rm -rf "$runtime"
}
trap cleanup EXIT

pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr \
  -L module-native-protocol-unix -L "module-null-sink sink_name=out" -L module-always-sink \
  >"$runtime/pulse.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "run_pulse_tests: the sound server did not start" >&2
  cat "$runtime/pulse.log" >&2
  exit 1
fi
pactl load-module module-pipe-source source_name=mic file="$runtime/mic.fifo" format=s16le rate=16000 channels=1 >/dev/null
pactl set-default-source mic
pactl set-default-sink out

espeak-ng -w "$runtime/speech.wav" "The quick brown fox jumps over the lazy dog."
sox "$runtime/speech.wav" -t raw -r 16000 -c 1 -b 16 -e signed "$runtime/speech.raw"

export QUORRIL_TEST_MIC_FIFO="$runtime/mic.fifo"
export QUORRIL_TEST_SPEECH_RAW="$runtime/speech.raw"
export QUORRIL_TEST_PULSE_PID="$pulse_pid"
"$bin" "$@"
