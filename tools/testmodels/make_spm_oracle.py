#!/usr/bin/python3
"""Trains a small SentencePiece Unigram model and writes, for the engine's
tokenizer tests, the same pieces and scores as tokenizer.json plus the ids
SentencePiece itself gives for a list of words (the expected values).

Usage: make_spm_oracle.py OUTDIR
"""
import json
import os
import sys
import tempfile

import sentencepiece as spm

CORPUS = """the quick brown fox jumps over the lazy dog
kubernetes clusters run containers on nodes
a dictation tool turns speech into text on this machine
émile and zoë went to the café near the river
numbers like 2024 and 17 are split into digits
phrase boosting favours the words of the dictionary
""" * 20

WORDS = ["the", "quick", "kubernetes", "Kubernetes", "containers", "émile", "café", "zoë", "2024",
         "dictionary", "boosting", "xylophone", "quickly brown", "unknownq", "naïve", "río"]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write(CORPUS)
        prefix = os.path.join(tmp, "spm")
        spm.SentencePieceTrainer.train(
            input=corpus, model_prefix=prefix, vocab_size=70, model_type="unigram",
            character_coverage=1.0, unk_id=0, bos_id=-1, eos_id=-1, pad_id=-1,
            normalization_rule_name="identity", split_digits=True, num_threads=1, minloglevel=2)
        sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    vocab = [[sp.id_to_piece(i), sp.get_score(i)] for i in range(sp.get_piece_size())]
    tokenizer = {
        "version": "1.0",
        "added_tokens": [{"id": 0, "content": "<unk>", "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}],
        "normalizer": None,
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                          "split": True},
        "model": {"type": "Unigram", "unk_id": 0, "vocab": vocab, "byte_fallback": False},
    }
    with open(os.path.join(out, "spm_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    expected = {w: sp.encode(w) for w in WORDS}
    with open(os.path.join(out, "spm_expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
