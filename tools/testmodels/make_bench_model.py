#!/usr/bin/python3
"""Builds a model directory of the real model family's size for benchmarks.

The decoder-joint graph has two LSTM layers of 640 units over an embedding of
the 8,193 tokens, and a joint network from the 1,024-wide encoder frame and
the prediction to 8,193 token scores plus 5 duration scores, with random
weights. The feature extractor and the encoder pass frames through, as in the
test models. A vocab.txt and a Unigram tokenizer.json ("\u2581w<i>" pieces)
complete the directory. Usage: make_bench_model.py OUTDIR
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_test_models as tm  # noqa: E402

V = 8193      # tokens, blank = 8192
K = 5         # durations
H = 640       # LSTM width
E = 1024      # encoder width
J = V + K


def init(name, arr):
    return numpy_helper.from_array(np.asarray(arr, dtype=np.float32), name)


def decoder(path, rng):
    w = lambda *shape: rng.standard_normal(shape).astype(np.float32) * 0.05
    inits = [
        init("embedding", w(V, H)),
        init("W1", w(1, 4 * H, H)), init("R1", w(1, 4 * H, H)), init("B1", np.zeros((1, 8 * H))),
        init("W2", w(1, 4 * H, H)), init("R2", w(1, 4 * H, H)), init("B2", np.zeros((1, 8 * H))),
        init("W_enc", w(E, H)), init("W_pred", w(H, H)), init("W_out", w(H, J)), init("b_out", w(J)),
    ]
    nodes = [
        tm.const("one_idx", [1]),
        tm.const("row_shape", [1, H]),
        tm.const("enc_shape", [1, E]),
        tm.const("out_shape", [1, 1, 1, J]),
        tm.const("seq_shape", [1, 1, H]),
        tm.const("z", [0]), tm.const("o", [1]), tm.const("t", [2]),
        helper.make_node("Reshape", ["targets", "one_idx"], ["tgt"]),
        helper.make_node("Gather", ["embedding", "tgt"], ["emb"], axis=0),            # [1, H]
        helper.make_node("Reshape", ["emb", "seq_shape"], ["x1"]),                     # [seq, batch, H]
        helper.make_node("Slice", ["input_states_1", "z", "o", "z"], ["h1"]),
        helper.make_node("Slice", ["input_states_2", "z", "o", "z"], ["c1"]),
        helper.make_node("Slice", ["input_states_1", "o", "t", "z"], ["h2"]),
        helper.make_node("Slice", ["input_states_2", "o", "t", "z"], ["c2"]),
        helper.make_node("LSTM", ["x1", "W1", "R1", "B1", "", "h1", "c1"], ["y1", "yh1", "yc1"], hidden_size=H),
        helper.make_node("Reshape", ["y1", "seq_shape"], ["x2"]),
        helper.make_node("LSTM", ["x2", "W2", "R2", "B2", "", "h2", "c2"], ["y2", "yh2", "yc2"], hidden_size=H),
        helper.make_node("Concat", ["yh1", "yh2"], ["output_states_1"], axis=0),
        helper.make_node("Concat", ["yc1", "yc2"], ["output_states_2"], axis=0),
        helper.make_node("Reshape", ["encoder_outputs", "enc_shape"], ["enc"]),
        helper.make_node("MatMul", ["enc", "W_enc"], ["enc_p"]),
        helper.make_node("Reshape", ["y2", "row_shape"], ["pred"]),
        helper.make_node("MatMul", ["pred", "W_pred"], ["pred_p"]),
        helper.make_node("Add", ["enc_p", "pred_p"], ["joint_in"]),
        helper.make_node("Relu", ["joint_in"], ["joint_act"]),
        helper.make_node("MatMul", ["joint_act", "W_out"], ["joint_mm"]),
        helper.make_node("Add", ["joint_mm", "b_out"], ["joint"]),
        helper.make_node("Reshape", ["joint", "out_shape"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, E, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, 1, H]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, 1, H])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, J]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, 1, H]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, 1, H])],
        inits)
    tm.save(graph, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)
    tm.preprocessor(os.path.join(out, "nemo128.onnx"), width=E)
    tm.encoder(os.path.join(out, "encoder-model.onnx"))
    decoder(os.path.join(out, "decoder_joint-model.onnx"), rng)
    pieces = ["<unk>"] + ["\u2581w%d" % i for i in range(1, V - 1)] + ["<blk>"]
    with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, p in enumerate(pieces):
            f.write("%s %d\n" % (p, i))
    tokenizer = {
        "version": "1.0", "added_tokens": [], "normalizer": None,
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": False,
                  "vocab": [[p, -1.0] for p in pieces]},
    }
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f)


if __name__ == "__main__":
    main()
