#!/usr/bin/env bash
# engine_tool_output_test.sh WINE_RUN PREFIX WINDOWS_TOOL LINUX_TOOL MODEL_DIR
# The Windows engine tool, run under Wine, prints byte for byte what the Linux
# one prints (transcripts and word confidences) on the demo model's sample and
# on sentences spoken by espeak-ng, also when the model lies in a folder with a
# non-Latin name. Skipped (exit 77) when the Linux build is not there.
set -euo pipefail
wine_run="$1" prefix="$2" windows_tool="$3" linux_tool="$4" model="$5"
if [ ! -x "$linux_tool" ]; then
  echo "SKIP: no Linux build at $linux_tool (make build)"
  exit 77
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
speak() {
  espeak-ng "${@:3}" --stdout "$1" |
    sox -t wav - -r 16000 -b 16 -c 1 -e signed "$2" rate -h 16000
}
speak "the quick brown fox jumps over the lazy dog" "$tmp/a.wav" -v en-us
speak "please send the report before noon tomorrow" "$tmp/b.wav" -v en-us -s 150
speak "we will meet again at the station" "$tmp/c.wav" -v en-us -s 190 -p 60
cp "$model/sample.wav" "$tmp/sample.wav"
# A file that is no WAV: both report it the same way.
printf 'not a wav file' > "$tmp/broken.wav"
files=(sample.wav a.wav b.wav c.wav broken.wav)

cd "$tmp"
status=0
"$linux_tool" --model "$model" --words "${files[@]}" > linux.out 2> linux.err || status=$?
echo "$status" > linux.status
status=0
"$wine_run" "$prefix" "$windows_tool" --model "$model" --words "${files[@]}" > windows.out \
  2> windows.err || status=$?
echo "$status" > windows.status
# ONNX Runtime's Windows library looks for a DirectX adapter at load and says
# so when Wine has none; a real Windows has one.
sed -i -E '/^Failed to create DXGI factory\.\r?$/d' windows.err
failed=0
for part in out err status; do
  if ! cmp -s "linux.$part" "windows.$part"; then
    echo "FAIL: standard ${part/out/output} differs (Linux, then Windows):"
    diff "linux.$part" "windows.$part" || true
    failed=1
  fi
done

# The same model in a folder with a non-Latin name.
named="$tmp/модель 模型"
cp -r "$model" "$named"
"$wine_run" "$prefix" "$windows_tool" --model "$named" --words sample.wav a.wav > named.out \
  2> named.err || { echo "FAIL: the model in '$named' was not read:"; cat named.err; failed=1; }
"$linux_tool" --model "$model" --words sample.wav a.wav > plain.out 2>/dev/null
if ! cmp -s plain.out named.out; then
  echo "FAIL: output differs with the model under a non-Latin name:"
  diff plain.out named.out || true
  failed=1
fi
[ "$failed" -eq 0 ] && echo "same output: $(wc -l < linux.out) lines"
exit "$failed"
