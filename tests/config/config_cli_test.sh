#!/usr/bin/env bash
# The command-line import as a user runs it: exit code, the exact output, and
# the files it leaves in the data directory. Usage: config_cli_test.sh QUORRIL GOLDEN_DIR
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../cli/as_user.sh"
golden="$2"
data="$XDG_DATA_HOME/com.tandrel.quorril"

same() {  # name file golden
  if cmp -s "$2" "$3"; then echo "ok   $1"; else echo "FAIL $1"; diff "$3" "$2" | head -20; fails=$((fails + 1)); fi
}

cp "$golden/full.quorril" "$work/full.quorril"
cp "$golden/full.quorril" "$work/full.QUORRIL"
printf '{"version": 1, "app_version": "", "exported_at": "", "categories": {"dictionary": [1]}}' >"$work/bad.quorril"

check "wrong extension" 1 "" "Error: File must have a .quorril extension." -- import "$work/full.QUORRIL"
check "missing file" 1 "" "Error: File not found: $work/none.quorril" -- import "$work/none.quorril"
check "invalid file" 1 "" "Error: Invalid file format." -- import "$work/bad.quorril" -s merge
if [ -e "$data/settings.json" ] || [ -e "$data/dictionary.json" ]; then
  echo "FAIL a refused import wrote files"; fails=$((fails + 1))
fi

summary="Configuration imported successfully.
Updated: System Settings, Shortcuts, Voice Mode, SmartMic, Formatting Rules, Prompt Mode, Dictionary."
# The file turns on the local API and the relay: the first import says so.
notes="
Note: the local HTTP API is now turned on (port 4900); other programs on this computer can send it audio.
Note: SmartMic relay mode is now turned on; it listens on every network interface."
check "import" 0 "$summary$notes" "" -- import "$work/full.quorril"
same "settings.json" "$data/settings.json" "$golden/full_settings.json"
same "formatting_rules.json" "$data/formatting_rules.json" "$golden/full_formatting_rules.json"
same "llm_connect.json" "$data/llm_connect.json" "$golden/full_llm_connect.json"
same "dictionary.json" "$data/dictionary.json" "$golden/full_dictionary.json"
# A relative path is taken from the current directory; MERGE is lower-cased.
(cd "$work" && "$exe" import full.quorril --strategy MERGE >"$work/out" 2>"$work/err")
if [ "$?" = 0 ] && [ "$(cat "$work/out")" = "$summary" ]; then
  echo "ok   relative path, merge"
else
  echo "FAIL relative path, merge: $(cat "$work/out") $(cat "$work/err")"; fails=$((fails + 1))
fi
same "dictionary.json after merge" "$data/dictionary.json" "$golden/full_dictionary.json"
[ "$fails" = 0 ]
