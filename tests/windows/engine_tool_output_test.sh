#!/usr/bin/env bash
# engine_tool_output_test.sh WINE_RUN PREFIX WINDOWS_TOOL LINUX_TOOL MODEL_DIR
# The Windows engine tool, run under Wine, prints byte for byte what the Linux
# one prints (transcripts and word confidences) on the demo model's sample and
# on sentences spoken by espeak-ng, also when the model lies in a folder with a
# non-Latin name. Skipped (exit 77) when the Linux build is not there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
model="$5"
. "$here/output_comparison.sh"
speak "the quick brown fox jumps over the lazy dog" a.wav -v en-us
speak "please send the report before noon tomorrow" b.wav -v en-us -s 150
speak "we will meet again at the station" c.wav -v en-us -s 190 -p 60
cp "$model/sample.wav" sample.wav
# A file that is no WAV: both report it the same way.
printf 'not a wav file' > broken.wav
compare words --model "$model" --words sample.wav a.wav b.wav c.wav broken.wav

# The same model in a folder with a non-Latin name.
named="$tmp/модель 模型"
cp -r "$model" "$named"
run_side linux named "$linux_exe" --model "$model" --words sample.wav a.wav
run_side windows named "$windows_exe" --model "$named" --words sample.wav a.wav
differences named "the model in '$named'"
[ "$failed" -eq 0 ] && echo "same output: $(wc -l < words.linux.out) lines"
exit "$failed"
