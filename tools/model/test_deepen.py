#!/usr/bin/python3
"""Deepening the encoder (train.py --add-blocks): the deepened model computes
what the checkpoint did, its new blocks can learn, and its graphs read back
with their depth.

  /usr/bin/python3 tools/model/test_deepen.py
"""
import os
import sys
import tempfile
import unittest

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export import export  # noqa: E402
from from_graphs import load_graphs  # noqa: E402
from model import Transducer, deepen, encoder_layers  # noqa: E402

VOCAB = 21


def trained_like_state():
    """A random model whose norms scale and shift, as trained ones do (and
    whose weights all differ, so that the graphs share none)."""
    torch.manual_seed(1)
    state = Transducer(VOCAB, layers=4).state_dict()
    return {k: v + 0.3 * torch.randn_like(v) for k, v in state.items()}


def encode(state, feats, lens):
    model = Transducer(VOCAB, layers=encoder_layers(state))
    model.load_state_dict(state)
    model.eval()
    with torch.no_grad():
        return model.encoder(feats, lens)[0]


class DeepenTest(unittest.TestCase):
    def test_deepened_encoder_computes_what_it_did(self):
        state = trained_like_state()
        feats, lens = torch.randn(2, 128, 240), torch.tensor([240, 173])
        before = encode(state, feats, lens)
        for after in ([0], [1, 3], [0, 1, 2, 3]):
            with self.subTest(after=after):
                deeper = deepen(state, after)
                self.assertEqual(encoder_layers(deeper), 4 + len(after))
                diff = (encode(deeper, feats, lens) - before).abs().max().item()
                self.assertLess(diff, 1e-3 * before.abs().max().item())

    def test_new_blocks_receive_gradients_at_their_zeroed_outputs(self):
        deeper = deepen(trained_like_state(), [1])
        model = Transducer(VOCAB, layers=5)
        model.load_state_dict(deeper)
        out, _ = model.encoder(torch.randn(1, 128, 160), torch.tensor([160]))
        (out ** 2).mean().backward()
        for name in ("ff1.net.4", "att.proj", "conv.pw2", "ff2.net.4"):
            grad = model.get_submodule(f"encoder.blocks.2.{name}").weight.grad
            self.assertGreater(grad.abs().sum().item(), 0, name)

    def test_blocks_to_add_after_must_exist_once(self):
        state = trained_like_state()
        for after in ([], [4], [-1], [2, 2]):
            with self.subTest(after=after), self.assertRaises(ValueError):
                deepen(state, after)

    def test_graphs_of_a_deepened_model_read_back_with_their_depth(self):
        # As after some training: the exporter stores equal weights (the new
        # block's zeros and fresh norms) once, under one of their names.
        deeper = {k: v + 0.1 * torch.randn_like(v) for k, v in deepen(trained_like_state(), [2]).items()}
        model = Transducer(VOCAB, layers=5)
        model.load_state_dict(deeper)
        model.eval()
        with tempfile.TemporaryDirectory() as tmp:
            export(model, tmp)
            with open(os.path.join(tmp, "vocab.txt"), "w", encoding="utf-8") as fh:
                fh.writelines(f"p{i} {i}\n" for i in range(VOCAB))
            back, vocab = load_graphs(tmp)
        self.assertEqual((vocab, len(back.encoder.blocks)), (VOCAB, 5))
        # Each weight comes back as it was, or as its half-precision rounding
        # (the graphs keep large weights so).
        for k, v in back.state_dict().items():
            self.assertTrue(torch.equal(v, deeper[k]) or torch.equal(v, deeper[k].half().float()), k)


if __name__ == "__main__":
    torch.set_num_threads(1)
    unittest.main()
