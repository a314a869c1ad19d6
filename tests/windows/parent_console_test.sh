#!/usr/bin/env bash
# parent_console_test.sh WINE_RUN PREFIX QUORRIL_EXE HELP_GOLDEN
# quorril.exe is a program of the Windows subsystem, with no console of its
# own: started from one (`cmd /c quorril.exe ...` in a terminal, which gives
# cmd its console), it prints there, where the user typed the command: its
# help text, and an error naming a file of a Japanese name in that script.
# Skipped (exit 77) without util-linux's `script`.
set -euo pipefail
wine_run="$1" prefix="$2" exe="$3" golden="$4"
command -v script >/dev/null || { echo "SKIP: script (util-linux) is not installed"; exit 77; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The program's path on Wine's drive Z:, as one types it in cmd.
windows_path="Z:${exe//\//\\}"

# Runs `cmd /c quorril.exe ARGS...` in a terminal; the terminal's whole
# output, whatever the programs' own streams are, goes to $tmp/NAME. The
# terminal is wide enough for the help's longest line.
on_console() {
  local name="$1" expected_status="$2"
  shift 2
  local command status=0
  command="$(printf '%q ' "$wine_run" "$prefix" cmd /c "$windows_path" "$@")"
  (cd "$tmp" && timeout 60 script -q -e -c "stty cols 160 rows 60; $command" "$tmp/$name" \
    < /dev/null > /dev/null) || status=$?
  if [ "$status" -ne "$expected_status" ]; then
    echo "FAIL: cmd /c quorril.exe $* ended with status $status"
    cat -v "$tmp/$name"
    exit 1
  fi
}
on_console help 0 --help
on_console missing 1 transcribe "音声なし.wav"
printf 'Failed to open WAV file 音声なし.wav: No such file or directory\n' > "$tmp/missing.golden"

# What the console shows: Wine's console moves the cursor forward over
# blanks; other control sequences and carriage returns show nothing.
/usr/bin/python3 - "$tmp/help" "$golden" "$tmp/missing" "$tmp/missing.golden" <<'PY'
import re, sys
failed = False
for terminal, golden_file in zip(sys.argv[1::2], sys.argv[2::2]):
    shown = open(terminal, 'rb').read().decode('utf-8', 'replace')
    shown = re.sub(r'\x1b\[(\d*)C', lambda m: ' ' * int(m.group(1) or 1), shown)
    shown = re.sub(r'\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]', '', shown)
    shown = shown.replace('\r', '')
    golden = open(golden_file, encoding='utf-8').read()
    if golden not in shown:
        print(f'FAIL: {golden!r} did not reach the console; it showed:')
        print(shown)
        failed = True
    else:
        print(f'the text of {len(golden.splitlines())} lines reached the console')
sys.exit(1 if failed else 0)
PY
