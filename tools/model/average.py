#!/usr/bin/python3
"""Averages the weights of several checkpoints of one model into a new one
(no optimizer state; train.py starts one afresh when it goes on from it).

  /usr/bin/python3 tools/model/average.py --out AVG.pt A.pt B.pt ...
"""
import argparse

import torch


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("ckpts", nargs="+")
    args = ap.parse_args()
    cks = [torch.load(p, map_location="cpu") for p in args.ckpts]
    if any(c.get("pieces") != cks[0].get("pieces") for c in cks):
        raise SystemExit("the checkpoints were trained with different pieces")
    first = cks[0]["model"]
    avg = {k: (sum(c["model"][k].float() for c in cks) / len(cks) if v.is_floating_point() else v)
           for k, v in first.items()}
    torch.save({"model": avg, "ctc": None, "opt": None, "step": 0, "vocab": cks[0]["vocab"],
                "pieces": cks[0].get("pieces")}, args.out)


if __name__ == "__main__":
    main()
