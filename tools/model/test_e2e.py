#!/usr/bin/python3
"""End to end through the C++ engine: espeak-ng and flite speak sentences that
are not in the training text, the engine tool transcribes them with the demo
model, and the words must match within one word edit per sentence; the
shipped sample must come out exactly as its expected text.

  /usr/bin/python3 tools/model/test_e2e.py --engine build/bin/quorril-engine-tool \
      --model models/demo
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from evaluate import edit_distance, words  # noqa: E402

ARGS = None
# Held-out sentences (never in the training text), with espeak-ng settings.
ESPEAK_CASES = [
    ("live with a person to understand that person", ["-v", "en-us"]),
    ("if you have nothing to do don't do it here", ["-v", "en-us", "-s", "150"]),
    ("he who has the gold makes the rules", ["-v", "en-us", "-s", "190", "-p", "60"]),
]
# The same, spoken by four of flite's voices.
FLITE_CASES = [
    ("we can't go on like this much longer", ["-voice", "slt"]),
    ("they also serve who only stand and wait", ["-voice", "rms"]),
    ("i have given up running for the bus", ["-voice", "awb"]),
    ("what do you keep that mouse for", ["-voice", "kal16"]),
]
MAX_WORD_EDITS = 1


def to_16k(source, path):
    subprocess.run(["sox", source, "-r", "16000", "-b", "16", "-c", "1", "-e", "signed", path,
                    "rate", "-h", "16000"], check=True)


def speak_espeak(text, voice_args, path):
    subprocess.run(["espeak-ng"] + voice_args + ["-w", path + ".raw.wav", text], check=True)
    to_16k(path + ".raw.wav", path)


def speak_flite(text, voice_args, path):
    subprocess.run(["flite"] + voice_args + ["-t", text, "-o", path + ".raw.wav"], check=True)
    to_16k(path + ".raw.wav", path)


def transcribe(paths):
    res = subprocess.run([ARGS.engine, "--model", ARGS.model] + paths, capture_output=True, text=True)
    if res.returncode != 0:
        raise AssertionError(f"engine tool failed: {res.stderr}")
    return res.stdout.rstrip("\n").split("\n")


class EndToEndTest(unittest.TestCase):
    def check_sentences(self, cases, speak):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for i, (text, voice) in enumerate(cases):
                paths.append(os.path.join(tmp, f"{i}.wav"))
                speak(text, voice, paths[-1])
            for (text, voice), hyp in zip(cases, transcribe(paths)):
                with self.subTest(text=text, voice=voice):
                    self.assertLessEqual(edit_distance(words(text), words(hyp)), MAX_WORD_EDITS,
                                         f"heard {hyp!r}")

    def test_espeak_sentences(self):
        self.check_sentences(ESPEAK_CASES, speak_espeak)

    def test_flite_sentences(self):
        self.check_sentences(FLITE_CASES, speak_flite)

    def test_shipped_sample_exact(self):
        with open(os.path.join(ARGS.model, "sample.txt")) as fh:
            expected = fh.read().strip()
        self.assertEqual(transcribe([os.path.join(ARGS.model, "sample.wav")])[0].strip(), expected)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--model", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
