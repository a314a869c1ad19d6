#!/usr/bin/env bash
# cli_output_test.sh WINE_RUN PREFIX WINDOWS_EXE LINUX_EXE
# quorril.exe under Wine answers as the Linux quorril does: --help, -h,
# --version and -V, and `transcribe` on the demo model's sample, on sentences
# spoken by espeak-ng, on a file that is no WAV and on a missing file
# (standard output, standard error and the exit status, byte for byte). The
# program installed in a folder with a non-Latin name, with its model there,
# transcribes a WAV file of such a name the same way. Skipped (exit 77) when
# the Linux build is not there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/output_comparison.sh"
speak "the quick brown fox jumps over the lazy dog" a.wav -v en-us
speak "please send the report before noon tomorrow" b.wav -v en-us -s 150
cp "$here/../../models/demo/sample.wav" sample.wav
printf 'not a wav file' > broken.wav

compare help --help
compare h -h
compare version --version
compare V -V
for f in sample a b; do compare "t-$f" transcribe "$f.wav"; done
compare t-broken transcribe broken.wav
compare t-missing transcribe missing.wav

# The program folder (the executable, its libraries and resources/ with the
# model) under a Cyrillic and Chinese name, and a Japanese file name.
installed="$tmp/программа 音声"
mkdir -p "$installed"
for f in "$(dirname "$windows_exe")"/*; do ln -s "$f" "$installed/"; done
cp a.wav "音声メモ.wav"
run_side linux t-named "$linux_exe" transcribe a.wav
run_side windows t-named "$installed/$(basename "$windows_exe")" transcribe "音声メモ.wav"
differences t-named "transcribe from '$installed'"
[ "$failed" -eq 0 ] && echo "same answers: help, version and $(ls t-*.linux.out | wc -l) transcriptions"
exit "$failed"
