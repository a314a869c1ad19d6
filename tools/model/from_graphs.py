#!/usr/bin/python3
"""Reads the weights of an exported model folder back into a training checkpoint,
so that training can go on from the shipped graphs.

  /usr/bin/python3 tools/model/from_graphs.py --model models/demo --out START.pt

Named initializers map one to one onto the model's parameters; a MatMul's
weight is stored transposed under a generated name and is found through the
node's name (the module path); the LSTM layers are stored in ONNX's gate order
(input, output, forget, cell) with both biases in one tensor; large weights
are kept in half precision and read through a Cast. The checkpoint
has no optimizer state and no CTC head: train.py starts both afresh. It keeps
the folder's pieces and their scores (tokenizer.json), so that a run that goes
on from it (tokenizer.py --pieces-from) hears the vocabulary it was trained on.
"""
import argparse
import json
import os
import sys

import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import Transducer, encoder_layers  # noqa: E402


def _onnx_to_torch_gates(w, hidden):
    i, o, f, c = (w[k * hidden:(k + 1) * hidden] for k in range(4))
    return torch.cat([i, f, c, o])


def module_path(node_name):
    """"/encoder/blocks.0/ff1/net/net.1/MatMul" -> "encoder.blocks.0.ff1.net.1"."""
    parts = []
    for seg in node_name.strip("/").split("/")[:-1]:
        if parts and seg.startswith(parts[-1] + "."):
            parts[-1] = seg
        else:
            parts.append(seg)
    return ".".join(parts)


def state_from_graph(graph, state, hidden):
    inits = {t.name: torch.from_numpy(numpy_helper.to_array(t).copy()) for t in graph.initializer}
    # Weights kept in half precision are read through a Cast to float.
    for node in graph.node:
        if node.op_type == "Cast" and node.input[0] in inits:
            inits[node.output[0]] = inits.pop(node.input[0]).float()
    found = {}
    for name, value in inits.items():
        if name in state:
            found[name] = value
    lstm_layer = 0
    for node in graph.node:
        if node.op_type == "MatMul" and node.input[1] in inits:
            found[module_path(node.name) + ".weight"] = inits[node.input[1]].t().contiguous()
        elif node.op_type == "LSTM":
            prefix = "predictor.lstm"
            w, r, b = (inits[node.input[k]][0] for k in (1, 2, 3))
            found[f"{prefix}.weight_ih_l{lstm_layer}"] = _onnx_to_torch_gates(w, hidden)
            found[f"{prefix}.weight_hh_l{lstm_layer}"] = _onnx_to_torch_gates(r, hidden)
            found[f"{prefix}.bias_ih_l{lstm_layer}"] = _onnx_to_torch_gates(b[:4 * hidden], hidden)
            found[f"{prefix}.bias_hh_l{lstm_layer}"] = _onnx_to_torch_gates(b[4 * hidden:], hidden)
            lstm_layer += 1
    return found


def load_graphs(model_dir):
    """Returns a Transducer holding the weights of the folder's two graphs."""
    vocab = sum(1 for _ in open(os.path.join(model_dir, "vocab.txt"), encoding="utf-8"))
    graphs = [onnx.load(os.path.join(model_dir, name)).graph
              for name in ("encoder-model.onnx", "decoder_joint-model.onnx")]
    # The encoder's depth, from the module paths in its node and weight names.
    names = [module_path(n.name) for n in graphs[0].node] + [t.name for t in graphs[0].initializer]
    model = Transducer(vocab, layers=encoder_layers(names))
    state = model.state_dict()
    found = {}
    for graph in graphs:
        found.update(state_from_graph(graph, state, model.predictor.hidden))
    missing = sorted(set(state) - set(found))
    if missing:
        raise SystemExit(f"weights not found in the graphs: {missing[:5]}")
    for k, v in found.items():
        if k not in state or state[k].shape != v.shape:
            raise SystemExit(f"weight {k}: shape {tuple(v.shape)} does not fit the model")
    model.load_state_dict(found)
    return model, vocab


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--half", action="store_true", help="store the weights in half precision")
    args = ap.parse_args()
    model, vocab = load_graphs(args.model)
    with open(os.path.join(args.model, "tokenizer.json"), encoding="utf-8") as fh:
        pieces = [(p, float(s)) for p, s in json.load(fh)["model"]["vocab"]]
    if len(pieces) + 1 != vocab:
        raise SystemExit(f"tokenizer.json has {len(pieces)} pieces, vocab.txt {vocab - 1} and the blank")
    state = {k: v.half() if args.half and v.is_floating_point() else v
             for k, v in model.state_dict().items()}
    torch.save({"model": state, "ctc": None, "opt": None, "step": 0, "vocab": vocab, "pieces": pieces},
               args.out)
    print("checkpoint from", args.model, "->", args.out)


if __name__ == "__main__":
    main()
