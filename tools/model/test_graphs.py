#!/usr/bin/python3
"""Checks the shipped demo model folder: the graphs' input and output names,
element types and shapes as the engine reads them, vocab.txt against the
joint's width, tokenizer.json against vocab.txt, and the size limit.

  /usr/bin/python3 tools/model/test_graphs.py [--model models/demo]
"""
import argparse
import json
import os
import sys
import unittest

import onnx
from onnx import TensorProto

ARGS = None
FLOAT, INT32, INT64 = TensorProto.FLOAT, TensorProto.INT32, TensorProto.INT64
MAX_BYTES = 25 * 1024 * 1024


def signature(values):
    out = []
    for v in values:
        t = v.type.tensor_type
        dims = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
        out.append((v.name, t.elem_type, dims))
    return out


def load(name):
    return onnx.load(os.path.join(ARGS.model, name))


def read_vocab():
    with open(os.path.join(ARGS.model, "vocab.txt"), encoding="utf-8") as fh:
        return [line.rstrip("\n").rsplit(" ", 1) for line in fh]


class ModelFolderTest(unittest.TestCase):
    def test_encoder_interface(self):
        ins = signature(load("encoder-model.onnx").graph.input)
        outs = dict((n, (t, d)) for n, t, d in signature(load("encoder-model.onnx").graph.output))
        self.assertEqual([(n, t) for n, t, _ in ins], [("audio_signal", FLOAT), ("length", INT64)])
        self.assertEqual(ins[0][2][1], 128)
        self.assertEqual(outs["outputs"][0], FLOAT)
        self.assertEqual(len(outs["outputs"][1]), 3)
        self.assertEqual(outs["encoded_lengths"], (INT64, [None]))

    def test_decoder_joint_interface_matches_encoder_and_vocabulary(self):
        graph = load("decoder_joint-model.onnx").graph
        ins = signature(graph.input)
        self.assertEqual([(n, t) for n, t, _ in ins],
                         [("encoder_outputs", FLOAT), ("targets", INT32), ("target_length", INT32),
                          ("input_states_1", FLOAT), ("input_states_2", FLOAT)])
        enc_dim = signature(load("encoder-model.onnx").graph.output)[0][2][1]
        self.assertEqual(ins[0][2], [1, enc_dim, 1])
        self.assertEqual(ins[1][2], [1, 1])
        for _, _, dims in ins[3:]:
            self.assertEqual(len(dims), 3)
            self.assertEqual(dims[1], 1)
            self.assertTrue(all(isinstance(d, int) and d > 0 for d in dims))
        outs = {n: (t, d) for n, t, d in signature(graph.output)}
        for name in ("outputs", "output_states_1", "output_states_2"):
            self.assertEqual(outs[name][0], FLOAT, name)
        # token scores for every vocabulary entry (blank included), then
        # durations 0 to 4
        self.assertEqual(outs["outputs"][1][-1], len(read_vocab()) + 5)

    def test_vocabulary_layout(self):
        vocab = read_vocab()
        self.assertEqual([int(i) for _, i in vocab], list(range(len(vocab))))
        self.assertEqual(vocab[0][0], "<unk>")
        self.assertEqual(vocab[-1][0], "<blk>")
        self.assertTrue(any(tok.startswith("\u2581") for tok, _ in vocab))
        self.assertTrue(all(" " not in tok and tok for tok, _ in vocab))

    def test_tokenizer_matches_vocabulary(self):
        with open(os.path.join(ARGS.model, "tokenizer.json"), encoding="utf-8") as fh:
            doc = json.load(fh)
        self.assertEqual(doc["model"]["type"], "Unigram")
        self.assertEqual(doc["model"]["unk_id"], 0)
        self.assertEqual([p for p, _ in doc["model"]["vocab"]], [t for t, _ in read_vocab()[:-1]])

    def test_size_limit(self):
        total = sum(os.path.getsize(os.path.join(ARGS.model, f)) for f in os.listdir(ARGS.model))
        self.assertLessEqual(total, MAX_BYTES)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                    "..", "..", "models", "demo"))
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
