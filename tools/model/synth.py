#!/usr/bin/python3
"""Speaks the corpus with espeak-ng and stores 16 kHz mono 16-bit audio.

Each utterance gets a voice, a variant, a rate, a pitch, a word gap and a sox
speed factor drawn from a fixed-seed generator, so a rerun gives the same
data. The held-out set uses the plain en-us voice.

Writes DATA/<split>/audio.bin (int16 samples back to back) and
DATA/<split>/index.tsv (offset, samples, voice settings, text).
"""
import argparse
import os
import random
import subprocess
from multiprocessing import Pool

import numpy as np

VOICES = ["en-us"] * 4 + ["en-gb", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp",
                          "en-gb-x-gbcwmd", "en-029", "en-us-nyc"]
VARIANTS = ["", "", "", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "f1", "f2", "f3",
            "f4", "f5", "klatt", "klatt2", "klatt3", "adam", "Alex", "Alicia", "Andy",
            "Annie", "aunty", "belinda", "benjamin", "caleb", "david", "ed", "edward",
            "grandma", "grandpa", "iven", "john", "linda", "max", "michel", "norbert",
            "paul", "quincy", "rob", "robert", "steph", "travis", "victor", "zac"]


def speak(job):
    """Returns int16 samples at 16 kHz for one (text, settings) job."""
    text, voice, rate, pitch, gap, speed = job
    esp = ["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-g", str(gap),
           "--stdout", text]
    sox = ["sox", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
           "-c", "1", "-", "speed", f"{speed:.3f}", "rate", "-h", "16000"]
    p1 = subprocess.Popen(esp, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = subprocess.run(sox, stdin=p1.stdout, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    p1.wait()
    return np.frombuffer(out, dtype=np.int16)


def settings(rng, plain):
    if plain:
        return ("en-us", rng.randint(140, 200), rng.randint(35, 65), 0, 1.0)
    voice = rng.choice(VOICES)
    variant = rng.choice(VARIANTS)
    if variant:
        voice = voice + "+" + variant
    gap = rng.choice([0, 0, 0, 1, 2, 4])
    return (voice, rng.randint(120, 230), rng.randint(15, 85), gap,
            round(rng.uniform(0.9, 1.1), 3))


def write_split(out_dir, jobs, procs):
    os.makedirs(out_dir, exist_ok=True)
    offset = 0
    with open(os.path.join(out_dir, "audio.bin"), "wb") as audio, \
            open(os.path.join(out_dir, "index.tsv"), "w") as index, Pool(procs) as pool:
        for job, samples in zip(jobs, pool.imap(speak, jobs, chunksize=16)):
            audio.write(samples.tobytes())
            text, voice, rate, pitch, gap, speed = job
            index.write(f"{offset}\t{len(samples)}\t{voice}\t{rate}\t{pitch}\t{gap}\t{speed}\t{text}\n")
            offset += len(samples)
    print(f"{out_dir}: {len(jobs)} utterances, {offset / 16000 / 3600:.2f} h", flush=True)


def read_lines(path):
    with open(path) as fh:
        return [l.strip() for l in fh if l.strip()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--procs", type=int, default=8)
    ap.add_argument("--fortune-copies", type=int, default=3)
    ap.add_argument("--seed", type=int, default=99)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    heldout = read_lines(os.path.join(args.data, "heldout.txt"))
    jobs = [(t,) + settings(rng, True) for t in heldout]
    write_split(os.path.join(args.data, "heldout"), jobs, args.procs)
    jobs = [(t,) + settings(rng, False) for t in heldout]
    write_split(os.path.join(args.data, "heldout_voices"), jobs, args.procs)

    texts = read_lines(os.path.join(args.data, "train_fortunes.txt")) * args.fortune_copies
    texts += read_lines(os.path.join(args.data, "train_generated.txt"))
    jobs = [(t,) + settings(rng, False) for t in texts]
    rng.shuffle(jobs)
    write_split(os.path.join(args.data, "train"), jobs, args.procs)


if __name__ == "__main__":
    main()
