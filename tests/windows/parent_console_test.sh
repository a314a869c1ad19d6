#!/usr/bin/env bash
# parent_console_test.sh WINE_RUN PREFIX QUORRIL_EXE HELP_GOLDEN
# quorril.exe is a program of the Windows subsystem, with no console of its
# own: started from one (`cmd /c quorril.exe --help` in a terminal, which
# gives cmd its console), it prints its help text there, where the user
# typed the command. Skipped (exit 77) without util-linux's `script`.
set -euo pipefail
wine_run="$1" prefix="$2" exe="$3" golden="$4"
command -v script >/dev/null || { echo "SKIP: script (util-linux) is not installed"; exit 77; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The program's path on Wine's drive Z:, as one types it in cmd.
windows_path="Z:${exe//\//\\}"
command="$(printf '%q ' "$wine_run" "$prefix" cmd /c "$windows_path" --help)"
# The terminal's whole output, whatever the programs' own streams are; the
# terminal is wide enough for the help's longest line.
status=0
timeout 60 script -q -e -c "stty cols 160 rows 60; $command" "$tmp/terminal" < /dev/null > /dev/null ||
  status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: cmd /c quorril.exe --help ended with status $status"
  cat -v "$tmp/terminal"
  exit 1
fi
# What the console shows: Wine's console moves the cursor forward over
# blanks; other control sequences and carriage returns show nothing.
/usr/bin/python3 - "$tmp/terminal" "$golden" <<'PY'
import re, sys
shown = open(sys.argv[1], 'rb').read().decode('utf-8', 'replace')
shown = re.sub(r'\x1b\[(\d*)C', lambda m: ' ' * int(m.group(1) or 1), shown)
shown = re.sub(r'\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]', '', shown)
shown = shown.replace('\r', '')
golden = open(sys.argv[2], encoding='utf-8').read()
if golden not in shown:
    print('FAIL: the help text did not reach the console; it showed:')
    print(shown)
    sys.exit(1)
print(f'the help text ({len(golden.splitlines())} lines) reached the console')
PY
