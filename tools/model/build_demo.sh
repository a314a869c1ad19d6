#!/usr/bin/env bash
# Trains the next demo speech model:
#   tools/model/build_demo.sh DATA_DIR
# DATA_DIR (outside the repository) receives the texts, about 4 GB of audio,
# the checkpoints and, in DATA_DIR/model, the exported model with its figures
# beside those of models/demo; copy it into models/demo when it does better. Needs the
# packages of scripts/packages/model.txt and a configured build (for the
# engine tool). About 1.5 hours on a 16-core machine.
#
# Training goes on from tools/model/start-weights.pt, the one checkpoint kept
# in the repository (weights in half precision, no optimizer state), with the
# 128 pieces of models/demo, which spell every English word. It holds the
# weights that the last run of this recipe reached (models/demo/README.md has
# their figures and says whether they are the shipped model's). Each run goes
# on from the last: afterwards replace the checkpoint with the run's result,
# read back from its exported graphs,
#   /usr/bin/python3 tools/model/from_graphs.py --model "$data/model" \
#       --out tools/model/start-weights.pt --half
set -euo pipefail
data="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
py=/usr/bin/python3
shipped="$root/models/demo"
out="$data/model"
export OMP_WAIT_POLICY=PASSIVE

$py "$here/corpus.py" --out "$data"
$py "$here/synth.py" --data "$data" --procs 6
$py "$here/tokenizer.py" --data "$data" --out "$shipped" --keep
splits=heldout,everyday_espeak,everyday_flite,everyday_festival,everyday_heldout_voice
# The runs that the checkpoint holds now, going on from the second run's
# weights; six data-parallel processes of one thread each (192 s of audio per
# update; on a busy machine single-threaded processes lose far less time
# waiting for each other), light dropout and feature masks. Each takes the
# first 26,000 training utterances (the corpus is shuffled, so a random share
# of it; the rest was not synthesised in time) and the 4,000 plain en-us clips
# of train_en_us, and draws every en-us voice twice per epoch: the first
# held-out set is spoken by plain en-us, which the voice mix of the corpus
# gives under 1 % of its clips.
#  1. a cosine schedule of 1600 updates on a fresh optimizer;
#  2. from its graphs' weights, 1000 updates with plain en-us drawn four times;
#  3. from the average of 1 and 2, 467 updates of a 600-update schedule with
#     the clips without words drawn three times (2 had made silence give words);
#  4. the average of 1 and 3.
common=(--items 26000 --extra-splits train_en_us --weight espeak:en-us=2 --batch-seconds 32
        --ctc-weight 0 --noise-prob 0.5 --specaug-from 0 --dropout 0.05 --eval-items 25
        --eval-splits "$splits" --threads 1 --ranks 6)
$py "$here/train.py" --data "$data" --out "$data/ft" --resume "$here/start-weights.pt" \
    "${common[@]}" --steps 1600 --eval-every 300 --warmup 50 --lr 3e-4
$py "$here/export.py" --ckpt "$data/ft/last.pt" --out "$data/run1"
cp "$shipped/vocab.txt" "$data/run1/"
$py "$here/from_graphs.py" --model "$data/run1" --out "$data/run1.pt" --half
$py "$here/train.py" --data "$data" --out "$data/ft2" --resume "$data/run1.pt" \
    "${common[@]}" --weight-voice espeak:en-us=2 --steps 1000 --eval-every 250 --warmup 50 --lr 2e-4
$py "$here/average.py" --out "$data/avg12.pt" "$data/ft/last.pt" "$data/ft2/last.pt"
$py "$here/train.py" --data "$data" --out "$data/ft3" --resume "$data/avg12.pt" \
    "${common[@]}" --weight noise=3 --steps 600 --stop-at 467 --eval-every 10000 --warmup 30 \
    --lr 1e-4
$py "$here/average.py" --out "$data/avg13.pt" "$data/ft/last.pt" "$data/ft3/last.pt"
$py "$here/export.py" --ckpt "$data/avg13.pt" --out "$out"
cp "$shipped/vocab.txt" "$shipped/tokenizer.json" "$shipped/sample.txt" "$out/"
espeak-ng -v en-us --stdout "$(cat "$out/sample.txt")" |
  sox -t wav - -r 16000 -b 16 -c 1 -e signed "$out/sample.wav" rate -h 16000
cmake --build "$root/build" --target quorril-engine-tool
for model in "$shipped" "$out"; do
  for split in heldout heldout_voices ${splits//,/ }; do
    echo "$model: $($py "$here/evaluate.py" --data "$data" --split "$split" --show 0 \
        --engine "$root/build/bin/quorril-engine-tool" --model "$model" | tail -1)"
  done
done
