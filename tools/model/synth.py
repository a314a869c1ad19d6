#!/usr/bin/python3
"""Speaks the corpus with three synthesisers and stores 16 kHz mono 16-bit audio.

Voices: every English voice and variant of espeak-ng at several rates, pitches
and word gaps; flite's five voices; festival's English voices. One voice
(festival's ked_diphone, HELD_OUT_VOICE) never speaks a training text: it
only speaks the everyday held-out texts, so its error rate says how far the
model carries to a voice it never heard. Training utterances pass through
sox with a random speed and tempo and, for some, room-like reverberation.
Clips of silence, breath-like noise and mains hum with an empty transcript
teach the model that they hold no words. Every choice comes from a
fixed-seed generator, so a rerun gives the same data.

Writes DATA/<split>/audio.bin (int16 samples back to back) and
DATA/<split>/index.tsv (offset, samples, voice, rate, pitch, gap, effects, text).
Splits: train (or, with --train-range, a part of it), train_en_us (more texts
in plain en-us), train_wordnet (WordNet's usage examples), train_ding (the
Ding dictionary's examples), train_ding_de (the English of its
German-English examples) and train_glosses (WordNet's definitions); heldout
(the first held-out set, plain en-us) and heldout_voices (the same texts,
varied espeak-ng voices); everyday_espeak, everyday_flite, everyday_festival
and everyday_heldout_voice (the everyday held-out texts).
"""
import argparse
import os
import random
import subprocess
import tempfile
from multiprocessing import Pool

import numpy as np

ESPEAK_VOICES = ["en-us"] * 3 + ["en-gb", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp",
                                 "en-gb-x-gbcwmd", "en-029", "en-us-nyc"]
ESPEAK_VARIANTS_DIR = "/usr/lib/x86_64-linux-gnu/espeak-ng-data/voices/!v"
FLITE_VOICES = ["kal", "kal16", "awb", "rms", "slt"]
FESTIVAL_VOICES = ["kal_diphone", "cmu_us_slt_arctic_hts"]
HELD_OUT_VOICE = "ked_diphone"
FAMILY_SHARES = [("espeak", 0.55), ("flite", 0.27), ("festival", 0.18)]


def espeak_variants():
    names = sorted(os.listdir(ESPEAK_VARIANTS_DIR)) if os.path.isdir(ESPEAK_VARIANTS_DIR) else []
    return [""] * 6 + names


def run_pipeline(first, text_in, effects):
    """Runs a synthesiser command (WAV on stdout) into sox, returns int16 samples at 16 kHz."""
    sox = ["sox", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
           "-c", "1", "-"] + effects + ["rate", "-h", "16000"]
    p1 = subprocess.Popen(first, stdin=subprocess.PIPE if text_in is not None else None,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if text_in is not None:
        p1.stdin.write(text_in.encode())
        p1.stdin.close()
    out = subprocess.run(sox, stdin=p1.stdout, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    p1.wait()
    return np.frombuffer(out, dtype=np.int16)


def noise_clip(kind, seconds, seed):
    """Silence, breath-like noise or hum, as int16 samples."""
    rng = np.random.default_rng(seed)
    n = int(seconds * 16000)
    t = np.arange(n) / 16000.0
    if kind == "silence":
        return np.zeros(n, np.int16)
    if kind == "hum":
        base = rng.choice([50.0, 60.0])
        x = sum(rng.uniform(0.1, 1.0) / k * np.sin(2 * np.pi * base * k * t + rng.uniform(0, 6))
                for k in range(1, 6))
        x += rng.uniform(0.0, 0.05) * rng.standard_normal(n)
    elif kind == "breath":
        white = rng.standard_normal(n)
        spec = np.fft.rfft(white)
        f = np.fft.rfftfreq(n, 1 / 16000)
        lo, hi = rng.uniform(300, 900), rng.uniform(2000, 6000)
        spec *= np.exp(-0.5 * ((f - (lo + hi) / 2) / ((hi - lo) / 2)) ** 2)
        x = np.fft.irfft(spec, n)
        # breaths: slow swells of 0.6 to 1.5 s with pauses between them
        env = np.zeros(n)
        pos = int(rng.uniform(0, 0.5) * 16000)
        while pos < n:
            length = int(rng.uniform(0.6, 1.5) * 16000)
            seg = np.sin(np.linspace(0, np.pi, length)) ** 2
            env[pos:pos + length] = seg[:max(0, min(length, n - pos))]
            pos += length + int(rng.uniform(0.3, 1.5) * 16000)
        x *= env
    else:  # room noise: low-level coloured noise
        x = np.cumsum(rng.standard_normal(n)) * 0.02
        x -= np.convolve(x, np.ones(256) / 256, mode="same")
        x += rng.uniform(0.1, 1.0) * rng.standard_normal(n)
    peak = np.abs(x).max() + 1e-9
    x *= rng.uniform(0.005, 0.3) / peak
    return (x * 32767).astype(np.int16)


def speak(job):
    """Returns int16 samples at 16 kHz for one job."""
    text, family, voice, rate, pitch, gap, effects = job
    fx = effects.split() if effects else []
    if family == "noise":
        kind, seconds, seed = voice, float(rate), int(pitch)
        return noise_clip(kind, seconds, seed)
    if family == "espeak":
        cmd = ["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-g", str(gap),
               "--stdout", text]
        return run_pipeline(cmd, None, fx)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "x.wav")
        if family == "flite":
            cmd = ["flite", "-voice", voice, "--setf", f"duration_stretch={rate / 100:.2f}",
                   "--setf", f"int_f0_target_mean={pitch}", "-t", text, "-o", wav]
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        else:
            cmd = ["text2wave", "-eval", f"(voice_{voice})", "-eval",
                   f"(Parameter.set 'Duration_Stretch {rate / 100:.2f})", "-o", wav]
            subprocess.run(cmd, input=text.encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        return run_pipeline(["cat", wav], None, fx)


def effects(rng):
    """sox effects for a training utterance: speed, tempo, sometimes reverberation."""
    fx = []
    if rng.random() < 0.6:
        fx += ["speed", f"{rng.uniform(0.92, 1.08):.3f}"]
    if rng.random() < 0.4:
        fx += ["tempo", "-s", f"{rng.uniform(0.85, 1.15):.3f}"]
    if rng.random() < 0.25:
        fx += ["reverb", str(rng.randint(20, 80)), str(rng.randint(20, 80)),
               str(rng.randint(20, 100)), "100", "0", "0"]
    return " ".join(fx)


def voice_settings(rng, family, variants, train):
    """(family, voice, rate, pitch, gap, effects) for one utterance."""
    fx = effects(rng) if train else ""
    if family == "espeak":
        voice = rng.choice(ESPEAK_VOICES)
        variant = rng.choice(variants)
        if variant:
            voice += "+" + variant
        return (family, voice, rng.randint(120, 230), rng.randint(15, 85),
                rng.choice([0, 0, 0, 1, 2, 4]), fx)
    if family == "flite":
        return (family, rng.choice(FLITE_VOICES), rng.randint(85, 125), rng.randint(85, 200), 0, fx)
    voices = FESTIVAL_VOICES if family == "festival" else [HELD_OUT_VOICE]
    return ("festival", rng.choice(voices), rng.randint(85, 120), 0, 0, fx)


def write_split(out_dir, jobs, procs):
    os.makedirs(out_dir, exist_ok=True)
    offset = 0
    with open(os.path.join(out_dir, "audio.bin"), "wb") as audio, \
            open(os.path.join(out_dir, "index.tsv"), "w") as index, Pool(procs) as pool:
        for job, samples in zip(jobs, pool.imap(speak, jobs, chunksize=8)):
            audio.write(samples.tobytes())
            text, family, voice, rate, pitch, gap, fx = job
            index.write(f"{offset}\t{len(samples)}\t{family}:{voice}\t{rate}\t{pitch}\t{gap}\t{fx}"
                        f"\t{text}\n")
            offset += len(samples)
    print(f"{out_dir}: {len(jobs)} utterances, {offset / 16000 / 3600:.2f} h", flush=True)


def read_lines(path):
    with open(path) as fh:
        return [l.strip() for l in fh if l.strip()]


def pick_family(rng):
    r, acc = rng.random(), 0.0
    for family, share in FAMILY_SHARES:
        acc += share
        if r < acc:
            return family
    return FAMILY_SHARES[-1][0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--procs", type=int, default=8)
    ap.add_argument("--noise-clips", type=int, default=1500)
    ap.add_argument("--en-us-clips", type=int, default=4000)
    ap.add_argument("--seed", type=int, default=99)
    ap.add_argument("--splits", default="", help="comma-separated splits to write (default all)")
    ap.add_argument("--train-range", default="", metavar="START:END",
                    help="write only the training utterances START to END (END may be empty: to "
                         "the last) as the split train_START_END, so that a corpus can be spoken "
                         "in parts, the part a model has not heard first")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    variants = espeak_variants()
    wanted = set(args.splits.split(",")) if args.splits else None

    def emit(name, jobs, folder=None):
        if wanted is None or name in wanted:
            write_split(os.path.join(args.data, folder or name), jobs, args.procs)

    heldout = read_lines(os.path.join(args.data, "heldout.txt"))
    emit("heldout", [(t, "espeak", "en-us", rng.randint(140, 200), rng.randint(35, 65), 0, "")
                     for t in heldout])
    emit("heldout_voices", [(t,) + voice_settings(rng, "espeak", variants, False) for t in heldout])
    everyday = read_lines(os.path.join(args.data, "heldout_everyday.txt"))
    for family in ("espeak", "flite", "festival", "heldout_voice"):
        emit(f"everyday_{family}", [(t,) + voice_settings(rng, family, variants, False)
                                    for t in everyday])

    texts = []
    for name in ("train_fortunes.txt", "train_everyday.txt", "train_generated.txt"):
        texts += read_lines(os.path.join(args.data, name))
    jobs = [(t,) + voice_settings(rng, pick_family(rng), variants, True) for t in texts]
    kinds = ["silence", "breath", "hum", "room"]
    for i in range(args.noise_clips):
        jobs.append(("", "noise", kinds[i % 4], round(rng.uniform(0.5, 8.0), 2),
                     rng.randrange(1 << 30), 0, ""))
    rng.shuffle(jobs)
    if args.train_range:
        first, last = args.train_range.split(":")
        first, last = int(first), int(last) if last else len(jobs)
        emit("train", jobs[first:last], f"train_{first}_{last}")
    else:
        emit("train", jobs)

    # More training texts in the plain en-us voice that speaks the first
    # held-out set, which the voice mix above gives under 1 % of the clips.
    # Its own generator, so that the splits above stay as they were.
    extra = random.Random(args.seed + 1)
    emit("train_en_us", [(t, "espeak", "en-us", extra.randint(130, 210), extra.randint(30, 70),
                          extra.choice([0, 0, 0, 1]), effects(extra))
                         for t in extra.sample(texts, min(args.en_us_clips, len(texts)))])

    # WordNet's usage examples and definitions and the Ding dictionary's
    # examples, in the same mix of voices as the training corpus, each from a
    # generator of its own again.
    for name, offset in (("train_wordnet", 2), ("train_ding", 3), ("train_ding_de", 4),
                         ("train_glosses", 5)):
        if wanted is None or name in wanted:
            gen = random.Random(args.seed + offset)
            texts = read_lines(os.path.join(args.data, f"{name}.txt"))
            emit(name, [(t,) + voice_settings(gen, pick_family(gen), variants, True)
                        for t in texts])


if __name__ == "__main__":
    main()
