#!/usr/bin/env bash
# The program's one-shot runs as a user sees them: exit codes and the exact
# standard output and error, without a display. Usage: cli_binary_test.sh QUORRIL HELP_GOLDEN
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../cli/as_user.sh"
golden="$2"

"$exe" --help >"$work/help" 2>&1
if cmp -s "$work/help" "$golden"; then echo "ok   help bytes"; else echo "FAIL help bytes"; fails=$((fails + 1)); fi
"$exe" transcribe x.wav -h >"$work/help" 2>&1
if cmp -s "$work/help" "$golden"; then echo "ok   help wins over transcribe"; else echo "FAIL help after transcribe"; fails=$((fails + 1)); fi
"$exe" -V --help >"$work/help" 2>&1
if cmp -s "$work/help" "$golden"; then echo "ok   help wins over version"; else echo "FAIL help and version"; fails=$((fails + 1)); fi

check "version" 0 "quorril 2.0.3" "" -- -V
check "transcribe without a file" 1 "" \
  "transcribe requires a <FILE> argument (path to a WAV file). Usage: quorril transcribe <FILE>" -- transcribe -v
check "bad strategy" 1 "" "Error: Invalid strategy 'sideways'. Use 'replace' or 'merge'." -- import c.quorril -s SIDEWAYS
check "bad prompt" 1 "" "Error: Invalid prompt '5'. Must be 1, 2, 3, or 4." -- --llm-transform 5
check "quit on a first launch" 0 "" "" -- --quit
printf 'RIFF' >"$work/broken.wav"
"$exe" transcribe "$work/broken.wav" >"$work/out" 2>"$work/err"
rc=$?
if [ "$rc" = 1 ] && [ ! -s "$work/out" ] && [ -s "$work/err" ]; then
  echo "ok   transcription error on standard error"
else
  echo "FAIL transcription error: rc=$rc out=$(cat "$work/out") err=$(cat "$work/err")"; fails=$((fails + 1))
fi
# A desktop start without the shell module beside the program says so and
# fails before anything of the desktop starts.
mkdir -p "$work/bare"
cp "$exe" "$work/bare/quorril"
"$work/bare/quorril" >"$work/out" 2>"$work/err"
rc=$?
if [ "$rc" = 1 ] && grep -q "^Failed to load the desktop shell: .*$work/bare/quorril-desktop-shell.so" "$work/err"; then
  echo "ok   desktop start without the shell module"
else
  echo "FAIL desktop start without the shell module: rc=$rc err=$(cat "$work/err")"; fails=$((fails + 1))
fi
# With the speech model beside the program, a real file gives its transcript.
model="$(dirname "$exe")/resources/parakeet-tdt-0.6b-v3-int8"
sample="$(dirname "$golden")/../../models/demo/sample.wav"
if [ -d "$model" ] && [ -f "$sample" ]; then
  "$exe" transcribe "$sample" --no-dictionary >"$work/out" 2>"$work/err"
  rc=$?
  if [ "$rc" = 0 ] && [ -s "$work/out" ] && [ ! -s "$work/err" ]; then
    echo "ok   transcript: $(cat "$work/out")"
  else
    echo "FAIL transcript: rc=$rc out=$(cat "$work/out") err=$(cat "$work/err")"; fails=$((fails + 1))
  fi
  # Digital silence (no dither: every sample 0) holds no words: none invented.
  for seconds in 2 4 6; do
    sox -D -n -r 16000 -b 16 -c 1 -e signed "$work/silence$seconds.wav" trim 0 "$seconds"
    check "$seconds s of silence" 1 "" "Transcription produced no text" -- \
      transcribe "$work/silence$seconds.wav" --no-dictionary
  done
else
  echo "skip transcript (no model beside the program)"
fi
[ "$fails" = 0 ]
