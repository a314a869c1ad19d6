#!/usr/bin/env bash
# The demo model is installed only where no real model is in resources/, and
# a real model put in place later removes the demo's leftovers but nothing of
# its own. Usage: install_demo_test.sh <repo root>
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$work/src"; out="$work/out"; demo="$work/demo"
mkdir -p "$src/resources" "$out" "$demo"
for f in nemo128.onnx encoder-model.onnx decoder_joint-model.onnx vocab.txt tokenizer.json; do
  echo "demo $f" > "$demo/$f"
done
install() {
  cmake -DSOURCE_DIR="$src" -DDEMO_DIR="$demo" -DRESOURCE_OUT="$out" -P "$root/models/install_demo.cmake"
}
fail() { echo "FAIL: $*"; exit 1; }
model="$out/parakeet-tdt-0.6b-v3-int8"

# No real model: the demo goes in, and a stale quantised graph is removed.
mkdir -p "$model"; echo stale > "$model/encoder-model.int8.onnx"
install
for f in nemo128.onnx encoder-model.onnx decoder_joint-model.onnx vocab.txt; do
  cmp -s "$demo/$f" "$model/$f" || fail "demo $f not installed"
done
cmp -s "$demo/tokenizer.json" "$out/tokenizer.json" || fail "demo tokenizer not installed"
[ ! -e "$model/encoder-model.int8.onnx" ] || fail "stale quantised encoder kept"

# A real model arrives (the resources copy puts its files in place first).
real="$src/resources/parakeet-tdt-0.6b-v3-int8"
mkdir -p "$real"
for f in nemo128.onnx encoder-model.int8.onnx decoder_joint-model.int8.onnx vocab.txt; do
  echo "real $f" > "$real/$f"; cp "$real/$f" "$model/$f"
done
install
for f in nemo128.onnx encoder-model.int8.onnx decoder_joint-model.int8.onnx vocab.txt; do
  cmp -s "$real/$f" "$model/$f" || fail "real $f replaced"
done
for f in encoder-model.onnx decoder_joint-model.onnx; do
  [ ! -e "$model/$f" ] || fail "demo $f left beside the real model"
done
[ ! -e "$out/tokenizer.json" ] || fail "demo tokenizer left beside the real model"

# A file of the user's own that only shares a demo name is not removed.
echo "user graph" > "$model/encoder-model.onnx"
install
[ -e "$model/encoder-model.onnx" ] || fail "user's file removed"
echo "install_demo: ok"
