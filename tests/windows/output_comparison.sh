# Sourced by the tests that compare a Windows program under Wine with its
# Linux build:
#   . output_comparison.sh WINE_RUN PREFIX WINDOWS_EXE LINUX_EXE
# Skips the test (exit 77) when the Linux build is not there. The Linux side
# runs with a home and XDG folders of its own. Gives a scratch
# folder $tmp (removed at exit, the current folder), speak TEXT FILE
# [espeak-ng options] for 16 kHz mono WAV files, and compare NAME ARGS...,
# which runs both programs with ARGS and reports each of standard output,
# standard error and the exit status that differs ($failed becomes 1).
wine_run="$1" prefix="$2" windows_exe="$3" linux_exe="$4"
if [ ! -x "$linux_exe" ]; then
  echo "SKIP: no Linux build at $linux_exe (make build)"
  exit 77
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" && mkdir -m 700 "$tmp/run"
cd "$tmp"
failed=0

speak() {
  espeak-ng "${@:3}" --stdout "$1" |
    sox -t wav - -r 16000 -b 16 -c 1 -e signed "$2" rate -h 16000
}

# Runs one side: `run_side linux|windows NAME PROGRAM ARGS...`.
run_side() {
  local side="$1" name="$2" program="$3"
  shift 3
  local status=0
  if [ "$side" = linux ]; then
    HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
      XDG_STATE_HOME="$tmp/state" "$program" "$@" > "$name.$side.out" 2> "$name.$side.err" || status=$?
  else
    "$wine_run" "$prefix" "$program" "$@" > "$name.$side.out" 2> "$name.$side.err" || status=$?
    # ONNX Runtime's Windows library says so when Wine has no DirectX
    # adapter; a real Windows has one.
    sed -i -E '/^Failed to create DXGI factory\.\r?$/d' "$name.$side.err"
  fi
  echo "$status" > "$name.$side.status"
}

# Reports the parts of run NAME in which the two sides differ.
differences() {
  local name="$1" what="$2" part
  for part in out err status; do
    if ! cmp -s "$name.linux.$part" "$name.windows.$part"; then
      echo "FAIL: $what: $part differs (Linux, then Windows):"
      diff "$name.linux.$part" "$name.windows.$part" || true
      failed=1
    fi
  done
}

compare() {
  local name="$1"
  shift
  run_side linux "$name" "$linux_exe" "$@"
  run_side windows "$name" "$windows_exe" "$@"
  differences "$name" "$*"
}
