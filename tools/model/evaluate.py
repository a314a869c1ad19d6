#!/usr/bin/python3
"""Word error rate of the demo model on a held-out split.

  through the C++ engine:
    /usr/bin/python3 tools/model/evaluate.py --data DATA --split heldout \
        --engine build/bin/quorril-engine-tool --model models/demo
  through the PyTorch reference decoder (while training):
    /usr/bin/python3 tools/model/evaluate.py --data DATA --split heldout --ckpt CKPT.pt

The held-out utterances are written as 16 kHz WAV files into DATA/<split>/wav
and passed to the engine tool in groups; words are compared lower-cased, with
everything but letters and apostrophes removed.
"""
import argparse
import os
import re
import subprocess
import sys
import time
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def words(text):
    return re.sub(r"[^a-z' ]+", " ", text.lower().replace("\u2019", "'")).split()


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i]
        for j, y in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
        prev = cur
    return prev[-1]


def load_split(data, split):
    audio = np.memmap(os.path.join(data, split, "audio.bin"), dtype=np.int16, mode="r")
    items = []
    with open(os.path.join(data, split, "index.tsv")) as fh:
        for line in fh:
            f = line.rstrip("\n").split("\t")
            items.append((int(f[0]), int(f[1]), f[7]))
    return audio, items


def drop_seen(data, items):
    """Leaves out held-out sentences that occur inside a training text, so
    that the score counts only sentences never heard in training."""
    texts = []
    for name in ("train_fortunes.txt", "train_everyday.txt", "train_generated.txt",
                 "train_wordnet.txt", "train_ding.txt"):
        if not os.path.exists(os.path.join(data, name)):
            continue  # a corpus made before these examples joined it
        with open(os.path.join(data, name)) as fh:
            texts += [" " + l.strip() + " " for l in fh]
    joined = "\n".join(texts)
    return [it for it in items if " " + it[2] + " " not in joined]


def write_wavs(data, split, audio, items):
    folder = os.path.join(data, split, "wav")
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i, (off, n, _) in enumerate(items):
        path = os.path.join(folder, f"{i:05d}.wav")
        if not os.path.exists(path):
            with wave.open(path, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(16000)
                w.writeframes(np.asarray(audio[off:off + n]).tobytes())
        paths.append(path)
    return paths


def engine_transcripts(tool, model, tokenizer, paths, group=50):
    out = []
    for i in range(0, len(paths), group):
        cmd = [tool, "--model", model] + (["--tokenizer", tokenizer] if tokenizer else []) + paths[i:i + group]
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError(f"engine tool failed: {res.stderr.strip()}")
        lines = res.stdout.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if len(lines) != len(paths[i:i + group]):
            raise RuntimeError(f"expected {len(paths[i:i + group])} transcripts, got {len(lines)}")
        out += lines
    return out


def torch_transcripts(ckpt, data, audio, items):
    import sentencepiece as spm
    import torch
    import features
    from export import load
    from model import greedy_decode
    torch.set_num_threads(4)
    sp = spm.SentencePieceProcessor(model_file=os.path.join(data, "tokenizer.model"))
    model = load(ckpt)
    out = []
    with torch.no_grad():
        for off, n, _ in items:
            x = torch.tensor(audio[off:off + n].astype(np.float32) / 32768.0)[None]
            feats, flen = features.fft_features(x, torch.tensor([n]))
            enc, elen = model.encoder(feats, flen)
            out.append(sp.decode(greedy_decode(model, enc[0], int(elen[0]))))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--split", default="heldout")
    ap.add_argument("--engine")
    ap.add_argument("--model", default="models/demo")
    ap.add_argument("--tokenizer")
    ap.add_argument("--ckpt")
    ap.add_argument("--show", type=int, default=10, help="print this many wrong transcripts")
    args = ap.parse_args()
    audio, items = load_split(args.data, args.split)
    kept = drop_seen(args.data, items)
    if len(kept) != len(items):
        print(f"{len(items) - len(kept)} held-out sentences occur inside training texts; left out")
    items = kept
    start = time.time()
    if args.engine:
        hyps = engine_transcripts(args.engine, args.model, args.tokenizer,
                                  write_wavs(args.data, args.split, audio, items))
    else:
        hyps = torch_transcripts(args.ckpt, args.data, audio, items)
    elapsed = time.time() - start
    errors = total = exact = 0
    shown = 0
    for (_, _, ref), hyp in zip(items, hyps):
        e = edit_distance(words(ref), words(hyp))
        errors += e
        total += len(words(ref))
        exact += e == 0
        if e and shown < args.show:
            print(f"  ref: {ref}\n  hyp: {hyp}")
            shown += 1
    audio_s = sum(n for _, n, _ in items) / 16000
    print(f"{args.split}: {len(items)} utterances, {total} words, WER {100 * errors / total:.2f} %, "
          f"{exact} exact, {elapsed:.1f} s for {audio_s:.0f} s of audio")


if __name__ == "__main__":
    main()
