#!/usr/bin/python3
"""Trains the demo transducer on the synthesised data (CPU, fixed seed).

  /usr/bin/python3 tools/model/train.py --data DATA --out CKPT_DIR

Batches are drawn from length buckets; each utterance gets random silence
around it, a random gain and additive noise, and its features get frequency
and time masks. An auxiliary CTC loss on the encoder output (a linear head that is not
exported) speeds up learning the alignment. A checkpoint and a greedy word error rate on part of the
held-out set are written every --eval-every steps.

With --ranks N, N processes train one model together (gloo on the loopback):
each takes its share of every epoch's batches, the gradients are averaged
before each update, and rank 0 logs, evaluates and writes the checkpoints. On
a CPU this gives far more audio per second than more threads in one process.
"""
import argparse
import math
import os

# Idle OpenMP workers must sleep rather than spin: on a machine shared with
# other jobs, spinning threads take the cores the working ones need.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import random
import socket
import sys
import time

import numpy as np
import sentencepiece as spm
import torch
import torch.distributed as dist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402
from model import DURATIONS, Transducer, deepen, encoder_layers, greedy_decode  # noqa: E402
from tdt_loss import tdt_loss  # noqa: E402
from tokenizer import pieces as tokenizer_pieces  # noqa: E402


class Clips:
    """A split's audio.bin (int16 samples back to back), read a clip at a
    time: clips[start:stop] reads exactly those samples. The training clips
    can be more than the page cache holds beside the processes; a memory map
    of them would then read the device's whole read-ahead window (often
    megabytes) around every clip that is not in the cache, pushing out other
    clips and the libraries' code, and the processes would wait on the disk."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(self.fd, 0, 0, os.POSIX_FADV_RANDOM)

    def __getitem__(self, span):
        size = 2 * (span.stop - span.start)
        data = os.pread(self.fd, size, 2 * span.start)
        if len(data) != size:
            raise ValueError(f"samples {span.start} to {span.stop} lie past the end of the audio")
        return np.frombuffer(data, dtype=np.int16)


def load_split(data, split, voice_prefix="", limit=0):
    audio = Clips(os.path.join(data, split, "audio.bin"))
    items = []
    with open(os.path.join(data, split, "index.tsv")) as fh:
        for number, line in enumerate(fh):
            if limit and number >= limit:
                break
            f = line.rstrip("\n").split("\t")
            if f[2].startswith(voice_prefix):
                items.append((int(f[0]), int(f[1]), f[7], f[2]))
    return audio, items


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i]
        for j, y in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y)))
        prev = cur
    return prev[-1]


def noise_like(rng, n):
    white = rng.standard_normal(n).astype(np.float32)
    kind = rng.random()
    if kind < 0.4:
        return white
    # a one-pole low-pass gives pink-ish to brown-ish noise
    a = 0.9 if kind < 0.8 else 0.99
    out = np.empty_like(white)
    acc = 0.0
    # vectorised one-pole filter through lfilter-free recursion on blocks
    out = np.cumsum(white * (1 - a))  # cheap approximation of a leaky integrator
    out -= np.convolve(out, np.ones(64) / 64, mode="same")
    del acc
    return out.astype(np.float32)


def augment(rng, wave, noise_prob, speech=True, quiet_prob=0.0):
    x = wave.astype(np.float32) / 32768.0
    lead = int(rng.uniform(0.0, 0.35) * 16000)
    trail = int(rng.uniform(0.0, 0.35) * 16000)
    x = np.concatenate([np.zeros(lead, np.float32), x, np.zeros(trail, np.float32)])
    peak = np.abs(x).max() + 1e-6
    if not speech and quiet_prob and rng.random() < quiet_prob:
        # down in the lowest bits, where a converter's dither or a muted
        # microphone sits: up to 4 steps of 16 bits, ±1 step of dither
        x *= rng.uniform(0.0, 4.0) / 32768.0 / peak
        x += (rng.random(len(x)) - rng.random(len(x))).astype(np.float32) / 32768.0
        return (np.round(x * 32768.0) / 32768.0).astype(np.float32)
    if speech or rng.random() < 0.5:  # clips without words also come at their own level
        x *= rng.uniform(0.1, 0.9) / peak
    if rng.random() < noise_prob:
        snr_db = rng.uniform(8.0, 40.0)
        sig = np.sqrt(np.mean(x ** 2)) + 1e-8
        n = noise_like(rng, len(x))
        n *= sig / (np.sqrt(np.mean(n ** 2)) + 1e-8) / (10 ** (snr_db / 20))
        x += n
    return x


def spec_augment(rng, feats, lens):
    b, f, t = feats.shape
    for i in range(b):
        for _ in range(2):
            w = rng.integers(0, 16)
            s = rng.integers(0, f - w)
            feats[i, s:s + w, :] = 0.0
        valid = int(lens[i])
        for _ in range(2):
            w = rng.integers(0, max(1, int(0.05 * valid)) + 1)
            s = rng.integers(0, max(1, valid - w))
            feats[i, :, s:s + w] = 0.0
    return feats


def make_batches(items, max_samples, rng):
    order = sorted(range(len(items)), key=lambda i: items[i][1])
    batches, cur, longest = [], [], 0
    for i in order:
        longest_new = max(longest, items[i][1] + 11200)
        if cur and longest_new * (len(cur) + 1) > max_samples:
            batches.append(cur)
            cur, longest_new = [], items[i][1] + 11200
        cur.append(i)
        longest = longest_new
    if cur:
        batches.append(cur)
    rng.shuffle(batches)
    return batches


def evaluate(model, sp, audio, items, limit):
    model.eval()
    errors = words = 0
    with torch.no_grad():
        for off, n, text, _ in items[:limit]:
            x = torch.tensor(audio[off:off + n].astype(np.float32) / 32768.0)[None]
            feats, flen = features.fft_features(x, torch.tensor([n]))
            enc, elen = model.encoder(feats, flen)
            ids = greedy_decode(model, enc[0], int(elen[0]))
            hyp = sp.decode(ids).split()
            ref = text.split()
            errors += edit_distance(ref, hyp)
            words += len(ref)
    model.train()
    return errors / max(words, 1)


def check_pieces(checkpoint, data):
    """Refuses to go on from a checkpoint trained with other pieces than the
    data's tokenizer: the ids would name other pieces, and the run would
    quietly learn them anew. Checkpoints from before the pieces were stored
    are taken as they are."""
    kept = torch.load(checkpoint).get("pieces")
    if kept is None:
        return
    sp = spm.SentencePieceProcessor(model_file=os.path.join(data, "tokenizer.model"))
    own = [p for p, _ in tokenizer_pieces(sp)]
    if [p for p, _ in kept] != own:
        raise SystemExit(f"{checkpoint} was trained with other pieces ({len(kept)}) than "
                         f"{data}/tokenizer.model ({len(own)}): tokenizer.py --pieces-from "
                         f"{checkpoint} writes the checkpoint's own")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--steps", type=int, default=12000)
    ap.add_argument("--warmup", type=int, default=800)
    ap.add_argument("--lr", type=float, default=1.5e-3)
    ap.add_argument("--batch-seconds", type=float, default=120.0)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--eval-every", type=int, default=1000)
    ap.add_argument("--max-minutes", type=float, default=1e9)
    ap.add_argument("--resume", default="")
    ap.add_argument("--init-from", default="",
                    help="start from the weights of this checkpoint whose names and shapes fit "
                         "(for a new vocabulary: the encoder and the prediction LSTM), the rest fresh")
    ap.add_argument("--add-blocks", default="", metavar="I,J,...",
                    help="with --resume: a new conformer block after each of these blocks of the "
                         "checkpoint's encoder (counted from 0), started so that the model computes "
                         "what it did; the optimizer starts afresh")
    ap.add_argument("--ctc-weight", type=float, default=0.4)
    ap.add_argument("--noise-prob", type=float, default=0.85)
    ap.add_argument("--quiet-prob", type=float, default=0.0,
                    help="share of the clips without words brought down to the lowest bits")
    ap.add_argument("--voices", default="", help="train only on voices whose name starts so")
    ap.add_argument("--max-seconds", type=float, default=0, help="train only on utterances this short")
    ap.add_argument("--specaug-from", type=int, default=0, help="first step with feature masks")
    ap.add_argument("--stop-at", type=int, default=0,
                    help="stop at this step without changing the schedule (0: --steps)")
    ap.add_argument("--rewarm", type=int, default=30,
                    help="steps of warm-up after resuming with a fresh optimizer")
    ap.add_argument("--weight", action="append", default=[], metavar="PREFIX=N",
                    help="draw the utterances of voices whose name starts with PREFIX N times per "
                         "epoch (repeatable), e.g. to keep a held-out set's voice from being forgotten")
    ap.add_argument("--weight-voice", action="append", default=[], metavar="VOICE=N",
                    help="the same for the utterances of exactly this voice, e.g. espeak:en-us "
                         "without a variant; applied after --weight, so the factors multiply")
    ap.add_argument("--items", type=int, default=0,
                    help="train only on the first N training utterances (the corpus is shuffled, "
                         "so these are a random share of it); 0: all")
    ap.add_argument("--train-split", default="train",
                    help="the split --items counts in, e.g. a part spoken with synth.py --train-range")
    ap.add_argument("--extra-splits", default="",
                    help="comma-separated splits trained on besides train, e.g. train_en_us")
    ap.add_argument("--dropout", type=float, default=0.1)
    ap.add_argument("--eval-splits", default="heldout", help="comma-separated held-out splits")
    ap.add_argument("--eval-items", type=int, default=60, help="utterances per split and evaluation")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--ranks", type=int, default=1,
                    help="data-parallel processes (each with --threads threads); batches are shared "
                         "out between them and gradients averaged")
    args = ap.parse_args()
    if args.resume and args.init_from:
        ap.error("--resume goes on with the checkpoint's own pieces and --init-from starts new ones: "
                 "give one of them")
    if args.add_blocks and not args.resume:
        ap.error("--add-blocks deepens the checkpoint of --resume")
    if args.resume:
        check_pieces(args.resume, args.data)
    os.makedirs(args.out, exist_ok=True)
    if args.ranks == 1:
        run(0, args)
        return
    os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        os.environ.setdefault("MASTER_PORT", str(s.getsockname()[1]))
    torch.multiprocessing.spawn(run, args=(args,), nprocs=args.ranks)


def run(rank, args):
    world = args.ranks
    if world > 1:
        dist.init_process_group("gloo", rank=rank, world_size=world)
    lead = rank == 0
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed + 1000 * rank)
    pyrng = random.Random(args.seed)

    sp = spm.SentencePieceProcessor(model_file=os.path.join(args.data, "tokenizer.model"))
    vocab = sp.get_piece_size() + 1
    pieces = tokenizer_pieces(sp)
    # items: (offset, samples, text, voice, index of the split's audio in sources)
    audio, items = load_split(args.data, args.train_split, args.voices, args.items)
    sources, items = [audio], [it + (0,) for it in items]
    for name in filter(None, args.extra_splits.split(",")):
        extra_audio, extra_items = load_split(args.data, name, args.voices)
        sources.append(extra_audio)
        items += [it + (len(sources) - 1,) for it in extra_items]
    if args.max_seconds:
        items = [it for it in items if it[1] <= args.max_seconds * 16000]
    for spec in args.weight:
        prefix, times = spec.rsplit("=", 1)
        items = items + [it for it in items if it[3].startswith(prefix)] * (int(times) - 1)
    for spec in args.weight_voice:
        voice, times = spec.rsplit("=", 1)
        items = items + [it for it in items if it[3] == voice] * (int(times) - 1)
    evals = [(name,) + load_split(args.data, name) for name in args.eval_splits.split(",")
             if os.path.exists(os.path.join(args.data, name, "index.tsv"))]
    tokens = [sp.encode(it[2]) for it in items]

    resumed = torch.load(args.resume) if args.resume else None
    if resumed is not None and args.add_blocks:
        after = [int(i) for i in args.add_blocks.split(",")]
        resumed["model"] = deepen(resumed["model"], after, seed=args.seed)
        resumed["opt"] = None  # its moments belong to the blocks as they were numbered
        if lead:
            print(f"encoder deepened to {encoder_layers(resumed['model'])} blocks", flush=True)
    depth = {"layers": encoder_layers(resumed["model"])} if resumed is not None else {}
    model = Transducer(vocab, dropout=args.dropout, **depth)
    ctc_head = torch.nn.Linear(model.encoder.d, vocab) if args.ctc_weight > 0 else None
    params = list(model.parameters()) + (list(ctc_head.parameters()) if ctc_head else [])
    opt = torch.optim.AdamW(params, lr=args.lr, betas=(0.9, 0.98), weight_decay=1e-3)
    step = 0
    resumed_at = None
    if resumed is not None:
        ck = resumed
        model.load_state_dict({k: v.float() for k, v in ck["model"].items()})
        step = ck["step"]
        if ck.get("opt") is not None and (ck.get("ctc") is None) == (ctc_head is None):
            if ctc_head is not None:
                ctc_head.load_state_dict(ck["ctc"])
            opt.load_state_dict(ck["opt"])
        else:  # no optimizer state, or the CTC head comes or goes: fresh optimizer, short warm-up
            resumed_at = step
    if args.init_from:
        own = model.state_dict()
        given = torch.load(args.init_from)["model"]
        fits = {k: v.float() for k, v in given.items() if k in own and own[k].shape == v.shape}
        model.load_state_dict(fits, strict=False)
        if lead:
            print("fresh:", ", ".join(k for k in own if k not in fits) or "nothing", flush=True)
    if world > 1:  # every rank starts from rank 0's weights
        for t in list(model.state_dict().values()) + ([*ctc_head.state_dict().values()] if ctc_head else []):
            dist.broadcast(t, 0)
    if lead:
        print(f"params {sum(p.numel() for p in model.parameters()) / 1e6:.2f} M, vocab {vocab}, "
              f"utterances {len(items)}, ranks {world}", flush=True)

    def save(name, with_optimizer=True):
        torch.save({"model": model.state_dict(),
                    "ctc": ctc_head.state_dict() if ctc_head and with_optimizer else None,
                    "opt": opt.state_dict() if with_optimizer else None,
                    "step": step, "vocab": vocab, "pieces": pieces}, os.path.join(args.out, name))

    if lead:  # the weights the run starts from, deepened if asked: what the result is averaged with
        save("start.pt", with_optimizer=False)

    def lr_at(s):
        if s < args.warmup:
            return args.lr * (s + 1) / args.warmup
        p = min(1.0, (s - args.warmup) / max(1, args.steps - args.warmup))
        lr = args.lr * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * p)))
        if resumed_at is not None and s - resumed_at < args.rewarm:
            lr *= (s - resumed_at + 1) / args.rewarm
        return lr

    start = time.time()
    max_samples = int(args.batch_seconds * 16000)
    model.train()
    loss_acc = n_acc = ctc_acc = 0.0
    prep_time = 0.0
    while step < (args.stop_at or args.steps):
        batches = make_batches(items, max_samples, pyrng)
        # the same shuffle on every rank; each takes its share
        batches = batches[:len(batches) // world * world][rank::world]
        for batch in batches:
            stop = step >= (args.stop_at or args.steps) or (time.time() - start) / 60 > args.max_minutes
            if world > 1:
                flag = torch.tensor([1.0 if stop and lead else 0.0])
                dist.all_reduce(flag)
                stop = step >= (args.stop_at or args.steps) or flag.item() > 0
            if stop:
                break
            t_prep = time.time()
            waves = [augment(rng, sources[items[i][4]][items[i][0]:items[i][0] + items[i][1]],
                             args.noise_prob, bool(items[i][2]), args.quiet_prob) for i in batch]
            lens = torch.tensor([len(w) for w in waves])
            x = torch.zeros(len(waves), int(lens.max()))
            for j, w in enumerate(waves):
                x[j, :len(w)] = torch.from_numpy(w)
            with torch.no_grad():
                feats, flen = features.fft_features(x, lens)
                if step >= args.specaug_from:
                    feats = torch.from_numpy(spec_augment(rng, feats.numpy(), flen.numpy()))
            tl = torch.tensor([len(tokens[i]) for i in batch])
            targets = torch.zeros(len(batch), max(1, int(tl.max())), dtype=torch.long)
            for j, i in enumerate(batch):
                targets[j, :len(tokens[i])] = torch.tensor(tokens[i])
            prep_time += time.time() - t_prep
            for g in opt.param_groups:
                g["lr"] = lr_at(step)
            enc, elen = model.encoder(feats, flen)
            start_tok = torch.full((len(batch), 1), model.blank, dtype=torch.long)
            pred, _ = model.predictor(torch.cat([start_tok, targets], dim=1))
            joint = model.joint(enc.transpose(1, 2), pred)
            nll = tdt_loss(joint, targets, elen, tl, model.blank, DURATIONS)
            units = tl.sum().clamp(min=1)  # a batch of clips without words has no labels
            loss = nll.sum() / units
            if args.ctc_weight > 0:
                ctc_lp = torch.log_softmax(ctc_head(enc.transpose(1, 2)), dim=-1).transpose(0, 1)
                ctc = torch.nn.functional.ctc_loss(ctc_lp, targets, elen, tl, blank=model.blank,
                                                   reduction="sum", zero_infinity=True)
                ctc_acc += ctc.item() / units.item()
                loss = loss + args.ctc_weight * ctc / units
            opt.zero_grad()
            loss.backward()
            if world > 1:
                grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in params]
                flat = torch.cat([g.reshape(-1) for g in grads])
                dist.all_reduce(flat)
                flat /= world
                offset = 0
                for p, g in zip(params, grads):
                    n = g.numel()
                    p.grad = flat[offset:offset + n].view_as(p).clone()
                    offset += n
            torch.nn.utils.clip_grad_norm_(params, 5.0)
            opt.step()
            step += 1
            loss_acc += loss.item()
            n_acc += 1
            if step % 50 == 0 and lead:
                print(f"step {step} loss {loss_acc / n_acc:.4f} ctc {ctc_acc / n_acc:.4f} "
                      f"lr {lr_at(step):.2e} elapsed {(time.time() - start) / 60:.1f} min "
                      f"(data {prep_time / 60:.1f})", flush=True)
                loss_acc = n_acc = ctc_acc = 0.0
            if lead and (step % args.eval_every == 0 or step == args.steps):
                save(f"step{step}.pt")
                wers = [f"{name} {evaluate(model, sp, a, it, args.eval_items) * 100:.2f}"
                        for name, a, it in evals]
                print(f"step {step} WER % " + ", ".join(wers), flush=True)
        else:
            continue
        break
    if world > 1:
        dist.barrier()
    if not lead:
        return
    save("last.pt")
    wers = [f"{name} {evaluate(model, sp, a, it, 250) * 100:.2f}" for name, a, it in evals]
    print(f"final step {step} WER % " + ", ".join(wers), flush=True)


if __name__ == "__main__":
    main()
