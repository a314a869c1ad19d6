#!/usr/bin/python3
"""The exported graphs, their large weights kept in half precision, compute
through ONNX Runtime what the model computes with those weights rounded, and
take half the room.

  /usr/bin/python3 tools/model/test_export.py --ort-run build/tests/ort_run
"""
import argparse
import os
import sys
import tempfile
import unittest

import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ortrun  # noqa: E402
from export import DecoderJointGraph, export  # noqa: E402
from model import Transducer  # noqa: E402

ARGS = None
VOCAB = 33


def rounded(state):
    """The weights as the graphs hold them: large ones through half precision."""
    return {k: v.half().float() if v.is_floating_point() and v.numel() >= 1024 else v
            for k, v in state.items()}


class HalfWeightsExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.manual_seed(3)
        model = Transducer(VOCAB, layers=2)
        state = {k: v + 0.2 * torch.randn_like(v) if v.is_floating_point() else v
                 for k, v in model.state_dict().items()}
        model.load_state_dict(state)
        model.eval()
        cls.tmp = tempfile.TemporaryDirectory()
        export(model, cls.tmp.name)
        cls.model = Transducer(VOCAB, layers=2)
        cls.model.load_state_dict(rounded(state))
        cls.model.eval()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def graph(self, name):
        return os.path.join(self.tmp.name, name)

    def test_large_weights_are_stored_in_half_precision(self):
        for name in ("encoder-model.onnx", "decoder_joint-model.onnx"):
            inits = onnx.load(self.graph(name)).graph.initializer
            half = sum(np.prod(t.dims) for t in inits if t.data_type == onnx.TensorProto.FLOAT16)
            full = sum(np.prod(t.dims) for t in inits if t.data_type == onnx.TensorProto.FLOAT)
            self.assertGreater(half, 20 * full, name)

    def test_encoder_computes_what_the_rounded_model_does(self):
        rng = np.random.default_rng(5)
        feats = rng.standard_normal((2, 128, 173)).astype(np.float32)
        lens = np.array([173, 120], dtype=np.int64)
        got = ortrun.run(self.graph("encoder-model.onnx"), {"audio_signal": feats, "length": lens},
                         ARGS.ort_run)
        with torch.no_grad():
            want, want_lens = self.model.encoder(torch.from_numpy(feats), torch.from_numpy(lens))
        np.testing.assert_array_equal(got["encoded_lengths"], want_lens.numpy())
        for b, n in enumerate(want_lens.tolist()):
            np.testing.assert_allclose(got["outputs"][b, :, :n], want.numpy()[b, :, :n], atol=2e-4, rtol=1e-3)

    def test_decoder_joint_step_computes_what_the_rounded_model_does(self):
        rng = np.random.default_rng(6)
        layers, hidden = self.model.predictor.layers, self.model.predictor.hidden
        inputs = {"encoder_outputs": rng.standard_normal((1, self.model.encoder.d, 1)).astype(np.float32),
                  "targets": np.array([[7]], dtype=np.int32),
                  "target_length": np.array([1], dtype=np.int32),
                  "input_states_1": rng.standard_normal((layers, 1, hidden)).astype(np.float32),
                  "input_states_2": rng.standard_normal((layers, 1, hidden)).astype(np.float32)}
        got = ortrun.run(self.graph("decoder_joint-model.onnx"), inputs, ARGS.ort_run)
        with torch.no_grad():
            want = DecoderJointGraph(self.model)(*(torch.from_numpy(v) for v in inputs.values()))
        for name, value in zip(("outputs", "prednet_lengths", "output_states_1", "output_states_2"), want):
            np.testing.assert_allclose(got[name], value.numpy(), atol=2e-4, rtol=1e-3, err_msg=name)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--ort-run", default=None)
    ARGS, rest = ap.parse_known_args()
    torch.set_num_threads(1)
    unittest.main(argv=[sys.argv[0]] + rest)
