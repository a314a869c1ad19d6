#!/usr/bin/env bash
# cli_output_test.sh WINE_RUN PREFIX WINDOWS_EXE LINUX_EXE
# quorril.exe under Wine answers as the Linux quorril does: --help, -h,
# --version and -V, and `transcribe` on the demo model's sample, on sentences
# spoken by espeak-ng, on a file that is no WAV and on a missing file
# (standard output, standard error and the exit status, byte for byte).
# Skipped (exit 77) when the Linux build is not there.
set -euo pipefail
wine_run="$1" prefix="$2" windows_exe="$3" linux_exe="$4"
if [ ! -x "$linux_exe" ]; then
  echo "SKIP: no Linux build at $linux_exe (make build)"
  exit 77
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
speak() {
  espeak-ng "${@:3}" --stdout "$1" |
    sox -t wav - -r 16000 -b 16 -c 1 -e signed "$2" rate -h 16000
}
cd "$tmp"
speak "the quick brown fox jumps over the lazy dog" a.wav -v en-us
speak "please send the report before noon tomorrow" b.wav -v en-us -s 150
cp "$here/../../models/demo/sample.wav" sample.wav
printf 'not a wav file' > broken.wav

failed=0
compare() {
  local name="$1"
  shift
  local status=0
  HOME="$tmp/home" "$linux_exe" "$@" > "$name.linux.out" 2> "$name.linux.err" || status=$?
  echo "$status" > "$name.linux.status"
  status=0
  "$wine_run" "$prefix" "$windows_exe" "$@" > "$name.windows.out" 2> "$name.windows.err" || status=$?
  echo "$status" > "$name.windows.status"
  # ONNX Runtime's Windows library says so when Wine has no DirectX adapter.
  sed -i -E '/^Failed to create DXGI factory\.\r?$/d' "$name.windows.err"
  for part in out err status; do
    if ! cmp -s "$name.linux.$part" "$name.windows.$part"; then
      echo "FAIL: $* — $part differs (Linux, then Windows):"
      diff "$name.linux.$part" "$name.windows.$part" || true
      failed=1
    fi
  done
}
compare help --help
compare h -h
compare version --version
compare V -V
for f in sample a b; do compare "t-$f" transcribe "$f.wav"; done
compare t-broken transcribe broken.wav
compare t-missing transcribe missing.wav
[ "$failed" -eq 0 ] && echo "same answers: help, version and $(ls t-*.linux.out | wc -l) transcriptions"
exit "$failed"
