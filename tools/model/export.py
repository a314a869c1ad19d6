#!/usr/bin/python3
"""Exports a trained checkpoint to the three graphs of the model folder.

  /usr/bin/python3 tools/model/export.py --ckpt CKPT.pt --out models/demo

Writes encoder-model.onnx (audio_signal, length -> outputs, encoded_lengths),
decoder_joint-model.onnx (one decoding step: encoder_outputs, targets,
target_length, input_states_1, input_states_2 -> outputs, prednet_lengths,
output_states_1, output_states_2) and nemo128.onnx (the front end).
"""
import argparse
import os
import sys

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402
from model import Transducer, encoder_layers  # noqa: E402


class EncoderGraph(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.encoder = model.encoder

    def forward(self, audio_signal, length):
        return self.encoder(audio_signal, length)


class DecoderJointGraph(torch.nn.Module):
    def __init__(self, model):
        super().__init__()
        self.predictor = model.predictor
        self.joint = model.joint

    def forward(self, encoder_outputs, targets, target_length, input_states_1, input_states_2):
        pred, (h, c) = self.predictor.lstm(self.predictor.embed(targets.long()),
                                           (input_states_1, input_states_2))
        scores = self.joint(encoder_outputs.transpose(1, 2), pred)
        return scores, target_length, h, c


def load(ckpt_path):
    ck = torch.load(ckpt_path, map_location="cpu")
    model = Transducer(ck["vocab"], layers=encoder_layers(ck["model"]))
    model.load_state_dict(ck["model"])
    model.eval()
    return model


def store_half(path, min_elements=1024):
    """Keeps the graph's large weights in half precision, each read through a
    Cast back to float: the graph's inputs, outputs and arithmetic stay in
    float, and ONNX Runtime folds the casts away when it loads the graph, so
    only the file is halved. Small tensors (biases, norms, constants) stay as
    they are."""
    proto = onnx.load(path)
    graph = proto.graph
    casts = []
    for init in graph.initializer:
        if init.data_type != onnx.TensorProto.FLOAT or np.prod(init.dims) < min_elements:
            continue
        name = init.name
        init.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(init).astype(np.float16), name + "_half"))
        casts.append(helper.make_node("Cast", [name + "_half"], [name], to=onnx.TensorProto.FLOAT,
                                      name=f"/half/{name}/Cast"))
    nodes = casts + list(graph.node)
    del graph.node[:]
    graph.node.extend(nodes)
    onnx.checker.check_model(proto)
    onnx.save(proto, path)


def export(model, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    feats = torch.randn(1, 128, 301)
    torch.onnx.export(EncoderGraph(model), (feats, torch.tensor([301], dtype=torch.int64)),
                      os.path.join(out_dir, "encoder-model.onnx"), opset_version=17,
                      input_names=["audio_signal", "length"], output_names=["outputs", "encoded_lengths"],
                      dynamic_axes={"audio_signal": {0: "batch", 2: "frames"}, "length": {0: "batch"},
                                    "outputs": {0: "batch", 2: "encoded_frames"},
                                    "encoded_lengths": {0: "batch"}},
                      do_constant_folding=True)
    layers, hidden = model.predictor.layers, model.predictor.hidden
    args = (torch.randn(1, model.encoder.d, 1), torch.tensor([[model.blank]], dtype=torch.int32),
            torch.tensor([1], dtype=torch.int32), torch.zeros(layers, 1, hidden), torch.zeros(layers, 1, hidden))
    torch.onnx.export(DecoderJointGraph(model), args, os.path.join(out_dir, "decoder_joint-model.onnx"),
                      opset_version=17,
                      input_names=["encoder_outputs", "targets", "target_length", "input_states_1",
                                   "input_states_2"],
                      output_names=["outputs", "prednet_lengths", "output_states_1", "output_states_2"],
                      do_constant_folding=True)
    onnx.save(features.build_graph(), os.path.join(out_dir, "nemo128.onnx"))
    for name in ("encoder-model.onnx", "decoder_joint-model.onnx"):
        store_half(os.path.join(out_dir, name))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    torch.set_num_threads(2)
    export(load(args.ckpt), args.out)
    print("exported to", args.out)


if __name__ == "__main__":
    main()
