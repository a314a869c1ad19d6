#!/usr/bin/python3
"""Averages the weights of several checkpoints of one model into a new one
(no optimizer state; train.py starts one afresh when it goes on from it).
Weights kept in half precision are averaged as floats.

  /usr/bin/python3 tools/model/average.py --out AVG.pt A.pt B.pt ...
"""
import argparse

import torch


def average(cks):
    """The checkpoint whose weights are the mean of those of `cks`, which
    must share their pieces and every weight's name and shape."""
    if any(c.get("pieces") != cks[0].get("pieces") for c in cks):
        raise SystemExit("the checkpoints were trained with different pieces")
    first = cks[0]["model"]
    shapes = {k: v.shape for k, v in first.items()}
    if any({k: v.shape for k, v in c["model"].items()} != shapes for c in cks[1:]):
        raise SystemExit("the checkpoints hold different weights (a deeper or wider model?)")
    avg = {k: (sum(c["model"][k].float() for c in cks) / len(cks) if v.is_floating_point() else v)
           for k, v in first.items()}
    return {"model": avg, "ctc": None, "opt": None, "step": 0, "vocab": cks[0]["vocab"],
            "pieces": cks[0].get("pieces")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("ckpts", nargs="+")
    args = ap.parse_args()
    torch.save(average([torch.load(p, map_location="cpu") for p in args.ckpts]), args.out)


if __name__ == "__main__":
    main()
