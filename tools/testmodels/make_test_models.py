#!/usr/bin/python3
"""Builds the small graphs the engine tests load, with onnx.helper.

The graphs have exactly the inputs and outputs of the real model's three
graphs, but compute something a test can steer through its input:

- nemo128*.onnx: the samples, read as frames of D values each, become the
  feature matrix [B, D, T] unchanged; lengths are divided by D.
- encoder*.onnx: passes the features through as encoder frames.
- decoder_*.onnx: a frame of D = R * J values is a table of R rows of joint
  scores (J = V token scores + K duration scores). The row used at a step is
  chosen by how many tokens were emitted so far ("count": state 1 counts one
  per step and is only kept on an emission) or by the target token ("target").

Negative variants break one rule each (a renamed output, a missing input, a
state of the wrong rank, ...). Usage: make_test_models.py OUTDIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

V = 16          # vocabulary size, blank = 15
K = 5           # duration scores (advance 0..4 frames)
J = V + K       # joint scores per row
R = 16          # rows per frame
D = R * J       # encoder frame width
S1 = (2, 1, 3)  # state shapes
S2 = (2, 1, 4)

VOCAB = ["<unk>", "\u2581hel", "lo", ",", "\u2581world", "\u2581,", "\u2581.", "\u2581",
         "\u2581-", "\u2581yes", "\u2581(", "\u2581Ku", "ber", "ne", "tes", "<blk>"]
assert len(VOCAB) == V


def const(name, values, dtype=np.int64):
    arr = np.asarray(values, dtype=dtype)
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(arr, name + "_value"))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="quorril-testmodels")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def preprocessor(path, width=D, features_name="features"):
    nodes = [
        const("shape", [0, -1, width]),
        helper.make_node("Reshape", ["waveforms", "shape"], ["frames"]),
        helper.make_node("Transpose", ["frames"], [features_name], perm=[0, 2, 1]),
        const("width", [width]),
        helper.make_node("Div", ["waveforms_lens", "width"], ["features_lens"]),
    ]
    graph = helper.make_graph(
        nodes, "nemo128",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info(features_name, TensorProto.FLOAT, ["B", width, "T"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["B"])])
    save(graph, path)


def encoder(path, variant="plain"):
    nodes = []
    out_shape = ["B", "D", "T"]
    if variant == "rank2":
        nodes.append(helper.make_node("Flatten", ["audio_signal"], ["outputs"], axis=2))
        out_shape = ["BD", "T"]
    else:
        nodes.append(helper.make_node("Identity", ["audio_signal"], ["outputs"]))
    if variant == "long":
        nodes += [const("one", [1]), helper.make_node("Add", ["length", "one"], ["encoded_lengths"])]
    else:
        nodes.append(helper.make_node("Identity", ["length"], ["encoded_lengths"]))
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", "D", "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, out_shape),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])])
    save(graph, path)


def decoder(path, select="count", variant="plain", joint=J):
    width = R * joint
    nodes = [
        const("table_shape", [R, joint]),
        helper.make_node("Reshape", ["encoder_outputs", "table_shape"], ["table"]),
        const("lo", 0), const("hi", R - 1), const("idx_shape", [1]),
    ]
    s1_decl = list(S1)
    if variant == "state_rank2":
        s1_decl = [S1[0], S1[2]]
    elif variant == "dynamic_state":
        s1_decl = ["n", 1, S1[2]]
    elif variant == "huge_state":
        s1_decl = [1 << 20, 1, 1 << 20]
    has_state1 = variant != "no_state1"

    if select == "count" and has_state1:
        nodes += [
            const("s_start", [0] * len(s1_decl)), const("s_end", [1] * len(s1_decl)),
            helper.make_node("Slice", ["input_states_1", "s_start", "s_end"], ["s_first"]),
            helper.make_node("Reshape", ["s_first", "idx_shape"], ["s_flat"]),
            helper.make_node("Cast", ["s_flat"], ["raw_idx"], to=TensorProto.INT64),
        ]
    else:
        nodes += [
            helper.make_node("Reshape", ["targets", "idx_shape"], ["t_flat"]),
            helper.make_node("Cast", ["t_flat"], ["raw_idx"], to=TensorProto.INT64),
        ]
    out_name = "logits" if variant == "renamed" else "outputs"
    nodes += [
        helper.make_node("Clip", ["raw_idx", "lo", "hi"], ["idx"]),
        helper.make_node("Gather", ["table", "idx"], ["row"], axis=0),
        const("out_shape", [1, 1, 1, joint]),
    ]
    if variant == "empty_axis":
        nodes += [
            helper.make_node("Reshape", ["row", "out_shape"], ["full"]),
            const("e0", [0]), const("e1", [0]), const("eax", [0]),
            helper.make_node("Slice", ["full", "e0", "e1", "eax"], [out_name]),
        ]
    else:
        nodes.append(helper.make_node("Reshape", ["row", "out_shape"], [out_name]))

    if has_state1:
        nodes += [const("inc", np.ones(1, dtype=np.float32), np.float32),
                  helper.make_node("Add", ["input_states_1", "inc"], ["next1"])]
        if variant in ("state_rank2", "out_state_rank2"):
            shape = [S1[0], S1[2]] if variant == "out_state_rank2" else list(S1)
            nodes += [const("s1_shape", shape),
                      helper.make_node("Reshape", ["next1", "s1_shape"], ["output_states_1"])]
        else:
            nodes.append(helper.make_node("Identity", ["next1"], ["output_states_1"]))
    else:
        nodes.append(const("output_states_1", np.zeros(S1, dtype=np.float32), np.float32))
    nodes.append(helper.make_node("Identity", ["input_states_2"], ["output_states_2"]))

    inputs = [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, width, 1]),
              helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
              helper.make_tensor_value_info("target_length", TensorProto.INT32, [1])]
    if has_state1:
        inputs.append(helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, s1_decl))
    inputs.append(helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, list(S2)))
    out_first = 0 if variant == "empty_axis" else 1
    s1_out = [S1[0], S1[2]] if variant == "out_state_rank2" else list(S1)
    outputs = [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [out_first, 1, 1, joint]),
               helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, s1_out),
               helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, list(S2))]
    graph = helper.make_graph(nodes, "decoder_joint", inputs, outputs)
    save(graph, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    preprocessor(p("nemo128.onnx"))
    preprocessor(p("nemo128_renamed.onnx"), features_name="features_out")
    encoder(p("encoder.onnx"))
    encoder(p("encoder_long.onnx"), "long")
    encoder(p("encoder_rank2.onnx"), "rank2")
    decoder(p("decoder_count.onnx"))
    decoder(p("decoder_target.onnx"), select="target")
    decoder(p("decoder_nodur.onnx"), joint=V)
    for variant in ("no_state1", "state_rank2", "dynamic_state", "huge_state", "out_state_rank2", "renamed", "empty_axis"):
        decoder(p("decoder_%s.onnx" % variant), variant=variant)
    with open(p("vocab.txt"), "w", encoding="utf-8") as f:
        for i, tok in enumerate(VOCAB):
            f.write("%s %d\n" % (tok, i))


if __name__ == "__main__":
    main()
