#!/usr/bin/env bash
# Rebuilds the demo speech model from nothing, as the shipped one was made:
#   tools/model/build_demo.sh DATA_DIR
# DATA_DIR (outside the repository) receives the texts, about 2.6 GB of
# audio and the checkpoints; models/demo/ receives the shipped files. Needs the
# packages of scripts/packages/model.txt and a configured build (for the
# engine tool). Training uses 8 threads and takes about 1.5 hours on a quiet
# 16-core machine, longer on a busy one.
set -euo pipefail
data="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
py=/usr/bin/python3
out="$root/models/demo"

$py "$here/corpus.py" --out "$data"
$py "$here/synth.py" --data "$data" --procs 8
$py "$here/tokenizer.py" --data "$data" --out "$out"
# The shipped model was trained in phases, each resumed from the last one's
# checkpoint (the batch order and the augmentation draw start afresh in each):
#  1. transducer loss alone, 100 s batches;
#  2. with the auxiliary CTC loss (fresh optimizer, short warm-up);
#  3. en-us voices only, 40 s batches, less noise;
#  4. en-us utterances of at most 2 s;
#  5. the same without feature masks, on a longer schedule.
t="$here/train.py"
$py "$t" --data "$data" --out "$data/p1" --steps 1000 --warmup 150 --batch-seconds 100 \
    --eval-every 200 --ctc-weight 0 --stop-at 200
$py "$t" --data "$data" --out "$data/p2" --resume "$data/p1/last.pt" --steps 750 --warmup 150 \
    --batch-seconds 100 --eval-every 150 --stop-at 300
$py "$t" --data "$data" --out "$data/p3" --resume "$data/p2/last.pt" --steps 1600 --warmup 150 \
    --batch-seconds 40 --noise-prob 0.5 --specaug-from 1000 --voices en-us --eval-every 250 --stop-at 500
$py "$t" --data "$data" --out "$data/p4" --resume "$data/p3/last.pt" --steps 1600 --warmup 150 \
    --batch-seconds 40 --noise-prob 0.2 --specaug-from 1000 --voices en-us --max-seconds 2.0 \
    --eval-every 250 --stop-at 1000
$py "$t" --data "$data" --out "$data/p5" --resume "$data/p4/last.pt" --steps 2000 --warmup 150 \
    --batch-seconds 40 --noise-prob 0.2 --specaug-from 100000 --voices en-us --max-seconds 2.0 \
    --eval-every 200 --stop-at 1400
$py "$here/export.py" --ckpt "$data/p5/last.pt" --out "$out"
espeak-ng -v en-us --stdout "$(cat "$out/sample.txt")" |
  sox -t wav - -r 16000 -b 16 -c 1 -e signed "$out/sample.wav" rate -h 16000
cmake --build "$root/build" --target quorril-engine-tool
$py "$here/evaluate.py" --data "$data" --split heldout --engine "$root/build/bin/quorril-engine-tool" \
    --model "$out"
