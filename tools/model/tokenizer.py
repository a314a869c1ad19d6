#!/usr/bin/python3
"""Trains the Unigram subword vocabulary of the demo model.

With --pieces-from CHECKPOINT, no vocabulary is trained: the pieces and scores
that the checkpoint was trained with (from_graphs.py stores them in it) are
kept, so that a model can go on training with its own vocabulary.

Writes:
  DATA/tokenizer.model  sentencepiece model used by training
  OUT/vocab.txt         "token id" per line, "<unk>" 0 first, "<blk>" last
  OUT/tokenizer.json    the same pieces and scores as a Unigram tokenizer file
"""
import argparse
import json
import os
import tempfile

import sentencepiece as spm

MARK = "\u2581"


def train(texts, out_dir, size):
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as fh:
        fh.write("\n".join(texts) + "\n")
        corpus = fh.name
    try:
        spm.SentencePieceTrainer.train(
            input=corpus, model_prefix=os.path.join(out_dir, "tokenizer"), vocab_size=size,
            model_type="unigram", character_coverage=1.0, unk_id=0, bos_id=-1, eos_id=-1,
            pad_id=-1, normalization_rule_name="identity", split_digits=True,
            num_threads=1, minloglevel=2)
    finally:
        os.unlink(corpus)
    return spm.SentencePieceProcessor(model_file=os.path.join(out_dir, "tokenizer.model"))


def keep_pieces(texts, data_dir, table):
    """Writes DATA/tokenizer.model holding the given pieces and scores (the
    other settings come from a model trained on the texts)."""
    from sentencepiece import sentencepiece_model_pb2 as pb
    with tempfile.TemporaryDirectory() as tmp:
        train(texts, tmp, len(table))
        proto = pb.ModelProto()
        with open(os.path.join(tmp, "tokenizer.model"), "rb") as fh:
            proto.ParseFromString(fh.read())
    del proto.pieces[:]
    for i, (piece, score) in enumerate(table):
        p = proto.pieces.add()
        p.piece, p.score = piece, score
        p.type = pb.ModelProto.SentencePiece.UNKNOWN if i == 0 else pb.ModelProto.SentencePiece.NORMAL
    path = os.path.join(data_dir, "tokenizer.model")
    with open(path, "wb") as fh:
        fh.write(proto.SerializeToString())
    return spm.SentencePieceProcessor(model_file=path)


def pieces(sp):
    return [(sp.id_to_piece(i), sp.get_score(i)) for i in range(sp.get_piece_size())]


def write_vocab(path, table):
    with open(path, "w", encoding="utf-8") as fh:
        for i, (piece, _) in enumerate(table):
            fh.write(f"{piece} {i}\n")
        fh.write(f"<blk> {len(table)}\n")


def write_tokenizer_json(path, table):
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": 0, "content": "<unk>", "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}],
        "normalizer": None,
        "pre_tokenizer": {"type": "Metaspace", "replacement": MARK, "add_prefix_space": True,
                          "prepend_scheme": "always", "split": True},
        "post_processor": None,
        "decoder": {"type": "Metaspace", "replacement": MARK, "add_prefix_space": True,
                    "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": False,
                  "vocab": [[p, 0.0 if i == 0 else float(s)] for i, (p, s) in enumerate(table)]},
    }
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(doc, fh, ensure_ascii=False, indent=1)
        fh.write("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True, help="model folder (vocab.txt, tokenizer.json)")
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--pieces-from", metavar="CHECKPOINT",
                    help="keep the pieces that this checkpoint was trained with")
    args = ap.parse_args()
    texts = []
    for name in ("tokenizer_text.txt",):
        with open(os.path.join(args.data, name)) as fh:
            texts += [l.strip() for l in fh if l.strip()]
    if args.pieces_from:
        import torch
        kept = torch.load(args.pieces_from).get("pieces")
        if not kept:
            raise SystemExit(f"{args.pieces_from} holds no pieces (from_graphs.py stores them)")
        sp = keep_pieces(texts, args.data, kept)
        unknown = sum(1 for t in texts for i in sp.encode(t) if i == 0)
        print(len(kept), "pieces kept,", unknown, "unknown pieces in the texts")
    else:
        sp = train(texts, args.data, args.size)
    table = pieces(sp)
    assert table[0][0] == "<unk>"
    os.makedirs(args.out, exist_ok=True)
    write_vocab(os.path.join(args.out, "vocab.txt"), table)
    write_tokenizer_json(os.path.join(args.out, "tokenizer.json"), table)
    sample = texts[0]
    print(len(table), "pieces;", sample, "->", sp.encode(sample, out_type=str))


if __name__ == "__main__":
    main()
