#!/usr/bin/env bash
# Rebuilds the demo speech model from nothing, as the shipped one was made:
#   tools/model/build_demo.sh DATA_DIR
# DATA_DIR (outside the repository) receives the texts, about 2.6 GB of
# audio and the checkpoints; models/demo/ receives the shipped files. Needs the
# packages of scripts/packages/model.txt and a configured build (for the
# engine tool). Training takes about 1.5 hours on a 16-core machine.
set -euo pipefail
data="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
py=/usr/bin/python3
out="$root/models/demo"

$py "$here/corpus.py" --out "$data"
$py "$here/synth.py" --data "$data" --procs 8
$py "$here/tokenizer.py" --data "$data" --out "$out" --size 128
# Three phases, each resumed from the last one's checkpoint, on one cosine
# schedule of 3700 updates:
#  1. one process, 32 s batches, until the encoder has left the blank/unigram
#     plateau (the auxiliary CTC loss falls below the piece entropy);
#  2. six data-parallel processes (192 s of audio per update), a higher peak
#     learning rate, no dropout and no feature masks;
#  3. the same on the en-us voices only (the held-out set's voice).
# 128 pieces rather than 512: with mostly whole-word pieces the encoder stayed
# on the plateau for well over 1,500 updates, with 128 it leaves it after 700.
t="$here/train.py"
$py "$t" --data "$data" --out "$data/p1" --steps 4500 --warmup 300 --batch-seconds 32 --lr 1.5e-3 \
    --ctc-weight 0.5 --noise-prob 0.4 --specaug-from 2500 --dropout 0.05 --threads 5 \
    --eval-every 250 --stop-at 1250
p23=(--steps 3700 --warmup 300 --batch-seconds 32 --lr 2e-3 --ctc-weight 0.5 --noise-prob 0.4
     --specaug-from 100000 --dropout 0 --threads 2 --ranks 6)
$py "$t" --data "$data" --out "$data/p2" --resume "$data/p1/step1250.pt" "${p23[@]}" \
    --eval-every 200 --stop-at 3280
$py "$t" --data "$data" --out "$data/p3" --resume "$data/p2/last.pt" "${p23[@]}" --voices en-us \
    --eval-every 100
$py "$here/export.py" --ckpt "$data/p3/last.pt" --out "$out"
espeak-ng -v en-us --stdout "$(cat "$out/sample.txt")" |
  sox -t wav - -r 16000 -b 16 -c 1 -e signed "$out/sample.wav" rate -h 16000
cmake --build "$root/build" --target quorril-engine-tool
$py "$here/evaluate.py" --data "$data" --split heldout --engine "$root/build/bin/quorril-engine-tool" \
    --model "$out"
