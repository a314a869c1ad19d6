#!/usr/bin/python3
"""Builds the text side of the demo speech model's training data.

Sentences come from Debian's fortune collections (fortunes-min and
fortunes), lower-cased and reduced to letters and apostrophes. The first
held-out set is the one the earlier demo models were measured on: 250
sentences made only of the 2000 most frequent words. A second held-out set
holds everyday texts: open-vocabulary fortune sentences and template
sentences (everyday.py). Training takes every other fortune sentence,
whatever its words, more template sentences and generated word sequences; no
training text equals a held-out one. WordNet's usage examples ("skydiving is
a hazardous sport") give more training texts in everyday present-day
English, with many words that the fortunes lack, and the English examples of
the Ding English-German dictionary ("are you feeling any better") more
still, many of them spoken sentences, and the English translations of its
German-English direction's examples ("we do not know how the universe came
into existence") more again. The definitions of WordNet's glosses ("the
property of being extremely durable") bring the most words: a share of them
(--glosses) is spoken too.

Writes into OUT: words.txt, heldout.txt, heldout_everyday.txt,
train_fortunes.txt, train_everyday.txt, train_generated.txt,
train_wordnet.txt, train_ding.txt, train_ding_de.txt, train_glosses.txt (one
text per line) and tokenizer_text.txt.
"""
import argparse
import collections
import gzip
import os
import random
import re
import subprocess
import sys

import everyday

FORTUNE_DIR = "/usr/share/games/fortunes"
SKIP = {"art", "ascii-art", "translate-me", "perl"}
# The collections that the recipe installs (scripts/packages/model.txt). Only
# their files are read: other fortune packages put theirs in the same folder,
# and would change the held-out sets of a corpus built where they are.
FORTUNE_PACKAGES = ("fortunes-min", "fortunes")
WORDNET_DIR = "/usr/share/wordnet"
DING_DICT = "/usr/share/dictd/freedict-eng-deu.dict.dz"
DING_DE_DICT = "/usr/share/dictd/freedict-deu-eng.dict.dz"
# Dictionary shorthand that nobody says as written ("do sth for sb").
SHORTHAND = {"sth", "sb", "sth's", "sb's", "etc", "esp", "usu", "approx"}


def fortune_files(listing, folder=FORTUNE_DIR):
    """The fortune files among LISTING, the paths that dpkg lists for the
    fortune packages: the files right in FOLDER, without the indexes
    (name.dat) and their links (name.u8) and without those of SKIP."""
    return sorted({path for path in (line.strip() for line in listing)
                   if os.path.dirname(path) == folder and os.path.isfile(path)
                   and "." not in os.path.basename(path)
                   and os.path.basename(path) not in SKIP})


def installed_files(packages):
    """The paths that the installed PACKAGES hold, as dpkg lists them."""
    res = subprocess.run(["dpkg-query", "-L", *packages], capture_output=True, text=True)
    if res.returncode != 0:
        first = (res.stderr.strip().splitlines() or ["dpkg-query failed"])[0]
        sys.exit(f"corpus.py: {first} (scripts/packages/model.txt lists the packages it needs)")
    return res.stdout.splitlines()


def fortune_entries(files):
    for path in files:
        with open(path, encoding="latin-1") as fh:
            text = fh.read()
        for entry in text.split("\n%\n"):
            yield re.sub(r"\s+", " ", entry)


def wordnet_glosses():
    """The glosses of WordNet's synsets, in file order."""
    for pos in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(WORDNET_DIR, f"data.{pos}"), encoding="latin-1") as fh:
            for line in fh:
                if line.startswith("  ") or "|" not in line:
                    continue  # the licence at the head of the file
                yield line.split("|", 1)[1]


def wordnet_examples(glosses):
    """The quoted usage examples of WordNet's GLOSSES, in their order."""
    for gloss in glosses:
        yield from re.findall(r'"([^"]+)"', gloss)


def wordnet_definitions(glosses):
    """The definitions of WordNet's GLOSSES, without their quoted examples
    and bracketed asides, each part between semicolons on its own: ' a
    tangible and visible entity; an entity that can cast a shadow; "it was
    full of rackets"' gives the first two. A part left with a bracket that
    does not close is left out."""
    for gloss in glosses:
        gloss = re.sub(r'"[^"]*"', " ", gloss)
        while re.search(r"\([^()]*\)", gloss):  # asides inside asides too
            gloss = re.sub(r"\([^()]*\)", " ", gloss)
        for part in gloss.split(";"):
            if part.strip() and "(" not in part and ")" not in part:
                yield part.strip()


def sentences_of(example):
    """An example of several sentences ("Sit down. Have a tea!") as one text
    each."""
    return re.split(r"(?<=[.!?;:])\s+", example)


def read_dictionary(path):
    with gzip.open(path, "rt", encoding="utf-8") as fh:
        return fh.read()


def ding_examples(text):
    """The English sides of the usage examples in TEXT, the Ding
    English-German dictionary, each once, sorted. In the dictd file an
    example is an indented quoted text followed by its German translation:
    '      "I caught the flu."  - Ich ...'."""
    examples = set(re.findall(r'^\s+"([^"\n]+)"\s+- ', text, re.M))
    for example in sorted(examples):
        # Two capitals in a row are letters read out (TV, EU, UNESCO).
        if re.search(r"[A-Z]{2}", example):
            continue
        yield from sentences_of(example)


def ding_german_examples(text):
    """The English translations of the usage examples in TEXT, the Ding
    dictionary's German-English direction, each once, sorted. There the
    quoted text is the German one and the English follows the dash, often
    as alternatives: '      "einen Abänderungsantrag stellen/einbringen"  -
    move/propose an amendment, table an amendment'. A sentence stays whole;
    a phrase is cut at its commas and semicolons, and of words in a slashed
    row only the first is kept."""
    for side in sorted(set(re.findall(r'^\s+"[^"\n]+"\s+- (.+)$', text, re.M))):
        side = re.sub(r"([\w']+)(?:/[\w']+)+", r"\1", side.strip())
        if re.search(r"[.!?]$", side):
            parts = sentences_of(side)
        else:
            parts = re.split(r"[,;]\s+", side)
        for part in parts:
            # Letters read out (TV, EU), and asides in brackets.
            if not re.search(r"[A-Z]{2}|[()]", part):
                yield part


def example_texts(examples, seed, known, held, keep=lambda words: True):
    """Normalised examples of 3 to 14 words that KEEP accepts, each once,
    shuffled by a generator of their own (so that the other texts stay as
    they were). Leaves out the KNOWN texts and any that hold a HELD one
    inside them ("the answer is")."""
    texts = set()
    for example in examples:
        words = normalise(example)
        if words and 3 <= len(words) <= 14 and keep(words):
            texts.add(" ".join(words))
    inside = [f" {h} " for h in held]
    texts = sorted(t for t in texts - known if not any(h in f" {t} " for h in inside))
    random.Random(seed).shuffle(texts)
    return texts


def normalise(sentence):
    """Returns the sentence as a list of lower-case words, or None when it
    holds digits or symbols that a speaker would read out."""
    if re.search(r"[0-9@#$%&*_=+<>\[\]{}|\\/~^]", sentence):
        return None
    s = sentence.lower().replace("`", "'").replace("-", " ")
    s = re.sub(r"[^a-z' ]+", " ", s)
    words = [w.strip("'") for w in s.split()]
    return [w for w in words if w]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--words", type=int, default=2000)
    ap.add_argument("--heldout", type=int, default=250)
    ap.add_argument("--generated", type=int, default=5000)
    ap.add_argument("--everyday", type=int, default=16000)
    ap.add_argument("--heldout-everyday", type=int, default=300)
    ap.add_argument("--glosses", type=int, default=40000,
                    help="how many of WordNet's definitions become training texts")
    ap.add_argument("--seed", type=int, default=1234)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    sentences = []
    for entry in fortune_entries(fortune_files(installed_files(FORTUNE_PACKAGES))):
        for s in re.split(r"(?<=[.!?;:])\s+|\s+--\s+|\"", entry):
            words = normalise(s.strip())
            if words and 3 <= len(words) <= 14:
                sentences.append(words)

    counts = collections.Counter(w for s in sentences for w in s)
    vocab = [w for w, _ in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:args.words]]
    in_vocab = set(vocab)
    unique = sorted({" ".join(s) for s in sentences if all(w in in_vocab for w in s)})
    rng.shuffle(unique)
    heldout = sorted(unique[:args.heldout])
    held = set(heldout)
    train = unique[args.heldout:]

    # Everyday held-out texts: half open-vocabulary fortune sentences, half
    # template sentences, drawn with their own generator so that the first
    # held-out set stays the one of the earlier models.
    erng = random.Random(args.seed + 1)
    open_pool = sorted({" ".join(s) for s in sentences} - held)
    erng.shuffle(open_pool)
    n_open = args.heldout_everyday // 2
    heldout_everyday = open_pool[:n_open]
    heldout_everyday += everyday.sentences(erng, args.heldout_everyday - n_open, held)
    held_all = held | set(heldout_everyday)
    train = sorted(set(open_pool[n_open:]) - held_all)
    erng.shuffle(train)
    train_everyday = everyday.sentences(erng, args.everyday, held_all)
    train_everyday = [t for t in train_everyday if t not in held_all]

    # Generated word sequences make every listed word heard in many contexts,
    # weighted towards frequent words (count ** 0.5).
    weights = [counts[w] ** 0.5 for w in vocab]
    generated = []
    while len(generated) < args.generated:
        n = rng.randint(2, 12)
        text = " ".join(rng.choices(vocab, weights=weights, k=n))
        if text not in held_all:
            generated.append(text)

    # Every word must appear at least a few times in the training texts.
    seen = collections.Counter(w for t in train + generated for w in t.split())
    for w in vocab:
        while seen[w] < 6:
            n = rng.randint(2, 8)
            words = rng.choices(vocab, weights=weights, k=n)
            words[rng.randrange(n)] = w
            text = " ".join(words)
            if text not in held_all:
                generated.append(text)
                seen.update(words)

    # WordNet's examples, then the Ding dictionary's in its two directions,
    # without the shorthand and the lone letters that nobody says as written.
    known = held_all | set(train) | set(train_everyday) | set(generated)
    synsets = list(wordnet_glosses())
    wordnet = example_texts(wordnet_examples(synsets), args.seed + 2, known, held_all)

    def sayable(words):
        return (not SHORTHAND.intersection(words)
                and all(len(w) > 1 or w in ("a", "i") for w in words))
    ding = example_texts(ding_examples(read_dictionary(DING_DICT)), args.seed + 3,
                         known | set(wordnet), held_all, sayable)
    ding_de = example_texts(ding_german_examples(read_dictionary(DING_DE_DICT)), args.seed + 4,
                            known | set(wordnet) | set(ding), held_all, sayable)
    # WordNet's definitions, many words to a text, of which a share is spoken
    # (the whole would be 90 hours of audio).
    glosses = example_texts(wordnet_definitions(synsets), args.seed + 5,
                            known | set(wordnet) | set(ding) | set(ding_de), held_all,
                            sayable)[:args.glosses]

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "words.txt"), "w") as fh:
        fh.write("\n".join(vocab) + "\n")
    with open(os.path.join(args.out, "heldout.txt"), "w") as fh:
        fh.write("\n".join(heldout) + "\n")
    with open(os.path.join(args.out, "train_fortunes.txt"), "w") as fh:
        fh.write("\n".join(train) + "\n")
    with open(os.path.join(args.out, "heldout_everyday.txt"), "w") as fh:
        fh.write("\n".join(sorted(heldout_everyday)) + "\n")
    with open(os.path.join(args.out, "train_everyday.txt"), "w") as fh:
        fh.write("\n".join(train_everyday) + "\n")
    with open(os.path.join(args.out, "train_generated.txt"), "w") as fh:
        fh.write("\n".join(generated) + "\n")
    with open(os.path.join(args.out, "train_wordnet.txt"), "w") as fh:
        fh.write("\n".join(wordnet) + "\n")
    with open(os.path.join(args.out, "train_ding.txt"), "w") as fh:
        fh.write("\n".join(ding) + "\n")
    with open(os.path.join(args.out, "train_ding_de.txt"), "w") as fh:
        fh.write("\n".join(ding_de) + "\n")
    with open(os.path.join(args.out, "train_glosses.txt"), "w") as fh:
        fh.write("\n".join(glosses) + "\n")
    # The subword pieces are learnt from all fortune sentences (held-out ones
    # excepted), which gives more word-part pieces than the 2000 words alone.
    with open(os.path.join(args.out, "tokenizer_text.txt"), "w") as fh:
        all_text = sorted({" ".join(s) for s in sentences} - held_all)
        fh.write("\n".join(all_text) + "\n")
    print(f"words {len(vocab)} heldout {len(heldout)} + {len(heldout_everyday)} fortunes {len(train)} "
          f"everyday {len(train_everyday)} generated {len(generated)} wordnet {len(wordnet)} ding {len(ding)} "
          f"ding_de {len(ding_de)} glosses {len(glosses)}")


if __name__ == "__main__":
    main()
