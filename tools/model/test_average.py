#!/usr/bin/python3
"""Averaging checkpoints (average.py): the mean of a half-precision start and
a float end is taken in float and loads into the model; checkpoints of
different models are refused.

  /usr/bin/python3 tools/model/test_average.py
"""
import os
import sys
import unittest

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from average import average  # noqa: E402
from model import Transducer  # noqa: E402

VOCAB = 21


def checkpoint(layers, seed, half=False, pieces=("a", "b")):
    torch.manual_seed(seed)
    state = Transducer(VOCAB, layers=layers).state_dict()
    state = {k: (v + torch.randn_like(v)) if v.is_floating_point() else v for k, v in state.items()}
    if half:
        state = {k: v.half() if v.is_floating_point() else v for k, v in state.items()}
    return {"model": state, "vocab": VOCAB, "pieces": list(pieces)}


class AverageTest(unittest.TestCase):
    def test_mean_of_half_start_and_float_end(self):
        start, end = checkpoint(2, 1, half=True), checkpoint(2, 2)
        mean = average([start, end])
        for k, v in end["model"].items():
            if v.is_floating_point():
                self.assertEqual(mean["model"][k].dtype, torch.float32, k)
                torch.testing.assert_close(mean["model"][k], (start["model"][k].float() + v) / 2, rtol=0, atol=1e-6)
        self.assertEqual((mean["vocab"], mean["pieces"], mean["opt"]), (VOCAB, ["a", "b"], None))
        model = Transducer(VOCAB, layers=2)
        model.load_state_dict(mean["model"])

    def test_refuses_checkpoints_of_different_models(self):
        cases = {"depth": (checkpoint(2, 1), checkpoint(3, 2)),
                 "pieces": (checkpoint(2, 1), checkpoint(2, 2, pieces=("a", "c")))}
        for name, cks in cases.items():
            with self.subTest(name), self.assertRaises(SystemExit):
                average(list(cks))


if __name__ == "__main__":
    unittest.main()
