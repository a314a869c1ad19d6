#!/usr/bin/python3
"""Runs quorril-engine-tool on WAV files made for the test graphs.

Usage: tool_test.py TOOL MODELS_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile

V, K, R = 16, 5, 16
J = V + K
BLANK = 15


def row(tok, dur, hi=0.5):
    r = [0.0] * J
    r[tok] = hi
    r[V + dur] = hi
    return r


def frame(*rows):
    out = []
    for i in range(R):
        out += rows[min(i, len(rows) - 1)]
    return out


def write_wav(path, samples, rate=16000, channels=1):
    data = b"".join(struct.pack("<h", int(round(s * 32767))) for s in samples for _ in range(channels))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def main():
    tool, models = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "model")
        os.mkdir(model)
        for src, dst in (("nemo128.onnx", "nemo128.onnx"), ("encoder.onnx", "encoder-model.onnx"),
                         ("decoder_count.onnx", "decoder_joint-model.onnx"), ("vocab.txt", "vocab.txt")):
            with open(os.path.join(models, src), "rb") as i, open(os.path.join(model, dst), "wb") as o:
                o.write(i.read())
        hello = frame(row(1, 0), row(2, 1)) + frame(row(3, 1)) + frame(*([row(4, 0)] * 4), row(6, 1))
        silence = frame(row(BLANK, 1))
        a, b, c, d = (os.path.join(tmp, n) for n in ("a.wav", "b.wav", "c.wav", "d.wav"))
        write_wav(a, hello)
        write_wav(b, silence)
        write_wav(c, hello, rate=8000)
        write_wav(d, hello, channels=2)
        # A home of its own: ONNX Runtime must leave no device identifier there.
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_CACHE_HOME", "ORT_DISABLE_TELEMETRY")}
        env["HOME"] = home
        run = subprocess.run([tool, "--model", model, a, b, c, d], capture_output=True, text=True,
                             env=env)
        left = [os.path.join(d_, f) for d_, _, fs in os.walk(home) for f in fs]
        lines = run.stdout.split("\n")
        expected = ["hello, world.", "", "", "hello, world.", ""]
        ok = run.returncode == 1 and lines == expected and "8000 Hz" in run.stderr and not left
        usage = subprocess.run([tool, a], capture_output=True, text=True)
        ok = ok and usage.returncode == 2
        missing = subprocess.run([tool, "--model", os.path.join(tmp, "none"), a], capture_output=True, text=True)
        ok = ok and missing.returncode == 1 and "Failed to load model: ORT error" in missing.stderr
        if not ok:
            print("stdout:", repr(run.stdout), "\nstderr:", run.stderr, "\nrc:", run.returncode)
            print("missing model:", missing.returncode, missing.stderr)
            print("files left in the home folder:", left)
            print("0 passed, 1 failed")
            sys.exit(1)
        print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
