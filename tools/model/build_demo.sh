#!/usr/bin/env bash
# Trains the next demo speech model:
#   tools/model/build_demo.sh DATA_DIR
# DATA_DIR (outside the repository) receives the texts, about 14 GB of audio,
# the checkpoints and, in DATA_DIR/model, the exported model with its figures
# beside those of models/demo; copy it into models/demo when it does better. Needs the
# packages of scripts/packages/model.txt and a configured build (for the
# engine tool). About two and a half hours on a 15-core machine.
#
# Training goes on from tools/model/start-weights.pt, the one checkpoint kept
# in the repository (weights in half precision, no optimizer state, and the
# pieces of the vocabulary they were trained with, which spell every English
# word). It holds the weights that the last run of this recipe gave;
# models/demo/README.md has their figures and says whether they are the
# shipped model's. Each run goes on from the last: afterwards replace the
# checkpoint with the run's result, read back from its exported graphs,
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
splits=heldout,everyday_espeak,everyday_flite,everyday_festival,everyday_heldout_voice
# The held-out sets and the plain en-us clips first (about 10 minutes with 8
# processes), then the whole training corpus in two parts, as the runs before
# this one heard it: utterances 0 to 29,000 (about 18 minutes) and from 29,000
# on (about 8 minutes).
$py "$here/synth.py" --data "$data" --procs 8 --splits "heldout,heldout_voices,$splits,train_en_us"
$py "$here/synth.py" --data "$data" --procs 8 --splits train --train-range 0:29000
$py "$here/synth.py" --data "$data" --procs 8 --splits train --train-range 29000:
# WordNet's usage examples (27.5 hours of audio; about 8 minutes with 15
# processes).
$py "$here/synth.py" --data "$data" --procs 8 --splits train_wordnet
# The Ding dictionary's English examples (23.4 hours; about 8 minutes with 15
# processes).
$py "$here/synth.py" --data "$data" --procs 8 --splits train_ding
# The English of its German-English direction's examples (4.4 hours; under a
# minute with 15 processes).
$py "$here/synth.py" --data "$data" --procs 8 --splits train_ding_de
# 40,000 of WordNet's definitions (32.6 hours; about 6 minutes with 15 processes).
$py "$here/synth.py" --data "$data" --procs 8 --splits train_glosses
$py "$here/tokenizer.py" --data "$data" --out "$out" --pieces-from "$here/start-weights.pt"
# The checkpoint holds the shipped model: 1,024 Unigram pieces trained on
# the texts (tokenizer.py --size 1024), in place of the 128 mostly single
# letters of the model before it, with which many words came out spelt by
# ear. Its first run began from that model's weights (from_graphs.py) with
# --init-from, which kept the encoder and the prediction LSTM and started
# the piece embedding and the joint's output afresh: a 3,000-update cosine
# schedule at a peak rate of 5e-4 after 300 updates of warm-up, stopped by
# --max-minutes at update 2,794. The second went on from it with a second
# cosine schedule at a peak rate of 3e-4 on a fresh optimizer, stopped after
# 90 minutes at update 2,863. The third went on from the second's result
# with its encoder deepened from 6 to 8 conformer blocks (train.py
# --add-blocks 2,5: the new blocks start as the identity, so the run starts
# from what the model could do): 2,400 updates at a peak rate of 3e-4 after
# 150 updates of warm-up. The fourth went on from the third's result
# deepened again, from 8 to 12 blocks (--add-blocks 1,3,5,7: a new block
# after every second one), for 4,000 updates; the graphs now keep their
# weights in half precision, which leaves the 25 MB room for them. The fifth
# went on from the fourth's result deepened to 16 blocks (--add-blocks
# 2,5,8,11: a new block after every third one), for 4,000 updates; the sixth
# went on from the fifth's result at 16 blocks still, without --add-blocks,
# and --max-minutes ended it at update 3,942; the seventh did the same from
# the sixth's, and its result was the mean of its start and its end. The
# eighth went on from the seventh's result deepened to 19 blocks
# (--add-blocks 4,9,14: a new block after every fifth one), for 3,600
# updates. The ninth went on from the eighth's result without --add-blocks
# and with WordNet's examples in the corpus, and --max-minutes ended it at
# update 3,599. The tenth went on from the ninth's result with the Ding
# dictionary's examples as well, on a schedule of 2,000 updates (the
# machine's host was shared that day, and a first try of the ninth's
# schedule ran at 2.3 to 2.8 s per update). The eleventh went on from the
# tenth's result on the same clips, on a schedule of 3,000 updates
# (81 minutes); the twelfth went on from the eleventh's with the English of
# the Ding dictionary's German-English examples as well, on the same
# schedule (80 minutes). The thirteenth, the twelfth's recipe again from its
# result, did no better. The fourteenth, this recipe's, went on from the
# twelfth's result with 40,000 of WordNet's definitions as well, on the same
# schedule, which --max-minutes ended at update 2,831; its result did about
# as well as the twelfth's (better on three rows, worse on three), so the
# checkpoint still holds the twelfth's. The fifteenth, from the fourteenth's
# mean with 80,000 definitions, and the sixteenth, this recipe at a peak rate
# of 1e-4, did no better either. Each further run does the same from
# its result, as the checkpoint has 19 blocks now, and the graphs' 24.3 MB
# leave no room in the 25 MB for another block of this width, about 1 MB
# (models/demo/README.md has the figures). All take twelve data-parallel
# processes of one thread each (384 s of audio per update, about 1.65 s per
# update with 1,024 pieces and 19 blocks on an otherwise idle 15-core
# machine, 2 s with 8 blocks on a slower one, where --max-minutes ends the
# schedule early), light dropout and feature masks, all 45,411 training
# utterances of the corpus (34 hours), the 41,247 of WordNet's examples
# (27.5 hours; the runs before the ninth had none of them), the 42,900 of
# the Ding dictionary's (23.4 hours; new in the tenth), the 7,893 of its
# German-English direction (4.4 hours; new in the twelfth), the 40,000
# of WordNet's definitions (32.6 hours; new in the fourteenth) and the 4,000
# plain en-us clips of train_en_us (the voice of the first held-out set,
# which the corpus's voice mix gives under 1 % of its clips), and draw
# flite's and festival's voices three times per epoch, every en-us voice and
# the clips without words twice; 30 % of the clips without words come down
# to the lowest bits, with dither.
$py "$here/train.py" --data "$data" --out "$data/ft" --resume "$here/start-weights.pt" \
    --train-split train_0_29000 --extra-splits train_29000_45411,train_en_us,train_wordnet,train_ding,train_ding_de,train_glosses \
    --weight espeak:en-us=2 --weight flite=3 --weight festival=3 --weight noise=2 \
    --quiet-prob 0.3 --batch-seconds 32 --ctc-weight 0 --noise-prob 0.5 --specaug-from 0 \
    --dropout 0.05 --eval-splits "$splits" --eval-items 25 --eval-every 500 --threads 1 \
    --ranks 12 --steps 3000 --warmup 150 --lr 3e-4 --max-minutes 100
# The result is the mean of the weights the run started from (train.py's
# start.pt, deepened as the run was), those of update 2,500 (1,500 in a run
# of 2,000 updates, 3,000 in one of 3,600) and those it ended with, as
# stochastic weight averaging takes the ends of successive cosine cycles and
# points near the end of one: the seventh and eighth runs' ends lost ground
# on flite's or festival's voices and on the voice held out of training, and
# such means kept most of their gains without most of that loss.
$py "$here/average.py" --out "$data/ft/mean.pt" \
    "$data/ft/start.pt" "$data/ft/step2500.pt" "$data/ft/last.pt"
$py "$here/export.py" --ckpt "$data/ft/mean.pt" --out "$out"
cp "$shipped/sample.txt" "$out/"
espeak-ng -v en-us --stdout "$(cat "$out/sample.txt")" |
  sox -t wav - -r 16000 -b 16 -c 1 -e signed "$out/sample.wav" rate -h 16000
cmake --build "$root/build" --target quorril-engine-tool
for model in "$shipped" "$out"; do
  for split in heldout heldout_voices ${splits//,/ }; do
    echo "$model: $($py "$here/evaluate.py" --data "$data" --split "$split" --show 0 \
        --engine "$root/build/bin/quorril-engine-tool" --model "$model" | tail -1)"
  done
done
