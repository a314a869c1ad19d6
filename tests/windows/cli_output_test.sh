#!/usr/bin/env bash
# cli_output_test.sh WINE_RUN PREFIX WINDOWS_EXE LINUX_EXE
# quorril.exe under Wine answers as the Linux quorril does: --help, -h,
# --version and -V, `transcribe` on the demo model's sample, on sentences
# spoken by espeak-ng, on a file that is no WAV and on missing files, and
# `import` of a file of a non-Latin name and of a missing one (standard
# output, standard error and the exit status, byte for byte). The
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
compare t-missing-named transcribe "音声なし.wav"

# A configuration file of a Cyrillic and Chinese name is imported, and a
# missing one is named as it was typed; each side starts without settings
# (the Windows side's application data is in the prefix).
appdata="$prefix/drive_c/users/$(id -un)/AppData/Roaming/com.tandrel.quorril"
rm -rf "$appdata"
printf '%s' '{"version": 1, "app_version": "2.0.3", "exported_at": "2026-12-18T10:00:00Z", "categories": {"dictionary": ["Lyon", "Kyōto"]}}' \
  > "настройки 設定.quorril"
compare import import "настройки 設定.quorril"
if ! grep -q '"Kyōto"' "$appdata/dictionary.json" 2>/dev/null; then
  echo "FAIL: the imported words are not in the Windows side's dictionary"
  failed=1
fi
compare import-missing import "нет файла 設定.quorril"
# Both sides go on without the imported words: a dictionary steers the
# decoder towards its words, so the transcriptions below compare like with
# like only if neither side has one.
rm -rf "$appdata" "$tmp/data"

# The program folder (the executable, its libraries and resources/ with the
# model) under a Cyrillic and Chinese name, and a Japanese file name.
installed="$tmp/программа 音声"
mkdir -p "$installed"
for f in "$(dirname "$windows_exe")"/*; do ln -s "$f" "$installed/"; done
cp a.wav "音声メモ.wav"
run_side linux t-named "$linux_exe" transcribe a.wav
run_side windows t-named "$installed/$(basename "$windows_exe")" transcribe "音声メモ.wav"
differences t-named "transcribe from '$installed'"
[ "$failed" -eq 0 ] && echo "same answers: help, version, imports and $(ls t-*.linux.out | wc -l) transcriptions"
exit "$failed"
