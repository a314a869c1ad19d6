#!/usr/bin/python3
"""Checks the token-and-duration loss against a brute-force sum over every
path of tiny lattices, batched with padding, and that its gradients stay
finite. Run: /usr/bin/python3 tools/model/test_tdt_loss.py"""
import math
import os
import sys
import unittest

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tdt_loss import tdt_loss  # noqa: E402


def brute_force_nll(joint, labels, frames, vocab, blank, durations):
    """Sums the probability of every path by walking all moves recursively."""
    tok = torch.log_softmax(joint[:frames, :, :vocab].double(), dim=-1).exp()
    dur = torch.log_softmax(joint[:frames, :, vocab:].double(), dim=-1).exp()
    n = len(labels)

    def walk(t, u):
        total = 0.0
        for i, d in enumerate(durations):
            if d >= 1:
                p = tok[t, u, blank].item() * dur[t, u, i].item()
                if t + d == frames and u == n:
                    total += p
                elif t + d < frames:
                    total += p * walk(t + d, u)
            if u < n and t + d < frames:
                total += tok[t, u, labels[u]].item() * dur[t, u, i].item() * walk(t + d, u + 1)
        return total

    p = walk(0, 0)
    return -math.log(p) if p > 0 else math.inf


class TdtLossTest(unittest.TestCase):
    def check_batch(self, cases, vocab, durations, seed):
        gen = torch.Generator().manual_seed(seed)
        blank = vocab - 1
        t_max = max(c[0] for c in cases)
        u_max = max(len(c[1]) for c in cases)
        joint = torch.randn(len(cases), t_max, u_max + 1, vocab + len(durations),
                            generator=gen, dtype=torch.float64) * 2
        joint.requires_grad_(True)
        targets = torch.full((len(cases), max(u_max, 1)), 0, dtype=torch.long)
        for b, (_, labels) in enumerate(cases):
            targets[b, :len(labels)] = torch.tensor(labels, dtype=torch.long)
        nll = tdt_loss(joint, targets[:, :u_max], torch.tensor([c[0] for c in cases]),
                       torch.tensor([len(c[1]) for c in cases]), blank, durations)
        for b, (frames, labels) in enumerate(cases):
            expected = brute_force_nll(joint[b].detach(), labels, frames, vocab, blank, durations)
            if math.isinf(expected):  # no path at all (labels need more frames)
                self.assertGreater(nll[b].item(), 1e20)
            else:
                self.assertAlmostEqual(nll[b].item(), expected, places=9, msg=f"case {b}: {frames} {labels}")
        nll.sum().backward()
        self.assertTrue(torch.isfinite(joint.grad).all())

    def test_matches_brute_force(self):
        # (frames, labels): single frame, empty label sequence, more labels
        # than frames, repeated labels, padding in both axes.
        cases = [(1, [0]), (1, []), (2, [1, 1]), (3, [2, 0, 1]), (4, [1]), (4, [0, 2, 2]),
                 (5, []), (3, [1, 2])]
        for durations in ([0, 1, 2, 3, 4], [0, 1, 2], [1, 2]):
            with self.subTest(durations=durations):
                self.check_batch(cases, vocab=4, durations=durations, seed=len(durations))

    def test_impossible_alignment_is_infinite_free(self):
        # Without duration 0 a sequence needs a frame per label plus the final
        # blank; two labels in one frame has no path and must give a huge loss
        # rather than NaN.
        joint = torch.zeros(1, 1, 3, 3 + 2, dtype=torch.float64, requires_grad=True)
        nll = tdt_loss(joint, torch.tensor([[0, 1]]), torch.tensor([1]), torch.tensor([2]), 2, [1, 2])
        self.assertGreater(nll.item(), 1e20)
        nll.backward()
        self.assertTrue(torch.isfinite(joint.grad).all())


if __name__ == "__main__":
    unittest.main()
