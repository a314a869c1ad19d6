# Sourced by the tests that run the program from a shell as a user does, with
# no display: `exe` is the program (the test's first argument, made absolute),
# `work` a scratch folder removed at exit that holds a fresh home and XDG
# folders, `fails` the count of failed checks, and check() runs the program
# once and compares its exit code and its exact output. The test ends with
# `[ "$fails" = 0 ]`.
exe="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
fails=0

check() {  # name expected_code expected_stdout expected_stderr -- args...
  local name="$1" code="$2" out="$3" err="$4"
  shift 5
  "$exe" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  if [ "$rc" != "$code" ] || [ "$(cat "$work/out")" != "$out" ] || [ "$(cat "$work/err")" != "$err" ]; then
    echo "FAIL $name: rc=$rc"
    echo "  stdout: $(cat "$work/out")"
    echo "  stderr: $(cat "$work/err")"
    fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}
