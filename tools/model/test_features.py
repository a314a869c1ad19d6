#!/usr/bin/python3
"""Checks the feature-extractor graph nemo128.onnx, run by ONNX Runtime, and
the training front end against the numpy reference, and that the shipped
graph is the one the tools build.

  /usr/bin/python3 tools/model/test_features.py --ort-run build/tests/ort_run \
      --model models/demo/nemo128.onnx
"""
import argparse
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402
import ortrun  # noqa: E402

ARGS = None


def speech_like(rng, n):
    """A gliding harmonic tone with bursts of noise and a silent stretch."""
    t = np.arange(n) / features.SAMPLE_RATE
    f0 = 120 + 60 * np.sin(2 * np.pi * 1.5 * t)
    phase = 2 * np.pi * np.cumsum(f0) / features.SAMPLE_RATE
    x = sum(np.sin(k * phase) / k for k in range(1, 12)) * 0.2
    x += rng.standard_normal(n) * 0.01 * (np.sin(2 * np.pi * 3 * t) > 0.7)
    x[n // 3:n // 2] = 0.0
    return x.astype(np.float32)


class FeatureGraphTest(unittest.TestCase):
    def run_graph(self, waves, lens):
        out = ortrun.run(ARGS.model, {"waveforms": waves, "waveforms_lens": lens}, ARGS.ort_run)
        return out["features"], out["features_lens"]

    def check(self, waves, lens):
        ref, ref_lens = features.reference_features(waves, lens)
        got, got_lens = self.run_graph(waves, lens)
        self.assertEqual(got.shape, ref.shape)
        self.assertEqual(got_lens.dtype, np.int64)
        np.testing.assert_array_equal(got_lens, ref_lens)
        np.testing.assert_allclose(got, ref, atol=2e-3, rtol=0)
        import torch
        fast, fast_lens = features.fft_features(torch.tensor(waves), torch.tensor(lens))
        np.testing.assert_array_equal(fast_lens.numpy(), ref_lens)
        np.testing.assert_allclose(fast.numpy(), ref, atol=2e-3, rtol=0)

    def test_padded_batch(self):
        # Two items of different lengths: the shorter one's padding must not
        # reach its features, and frames past its valid count must be 0.
        rng = np.random.default_rng(1)
        waves = np.zeros((2, 24000), np.float32)
        waves[0] = speech_like(rng, 24000)
        waves[1, :13001] = speech_like(rng, 13001)
        waves[1, 13001:] = 0.5  # garbage past the valid length
        self.check(waves, np.array([24000, 13001], np.int64))

    def test_lengths_at_frame_edges(self):
        rng = np.random.default_rng(2)
        for n in (1, 159, 160, 161, 400, 16000):
            with self.subTest(samples=n):
                waves = (rng.standard_normal((1, n)) * 0.1).astype(np.float32)
                self.check(waves, np.array([n], np.int64))

    def test_silence_and_empty_input(self):
        # Digital silence gives one constant log value per band; in float32
        # the normalised result is rounding noise, not exactly 0, but bounded.
        got, lens = self.run_graph(np.zeros((1, 8000), np.float32), np.array([8000], np.int64))
        self.assertEqual(lens.tolist(), [51])
        self.assertTrue(np.isfinite(got).all())
        self.assertLess(np.abs(got).max(), 1.0)
        got, lens = self.run_graph(np.zeros((1, 0), np.float32), np.array([0], np.int64))
        self.assertEqual(got.shape, (1, 128, 1))
        self.assertEqual(lens.tolist(), [1])
        self.assertTrue(np.isfinite(got).all())

    def test_shipped_graph_is_current(self):
        with open(ARGS.model, "rb") as fh:
            shipped = fh.read()
        self.assertEqual(shipped, features.build_graph().SerializeToString())


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--ort-run", default=None)
    ap.add_argument("--model", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                    "..", "..", "models", "demo", "nemo128.onnx"))
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
