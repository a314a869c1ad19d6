#!/usr/bin/python3
"""An independent check of the spoken-number converter: Debian's num2words
spells numbers from 0 to the millions (and ordinals) in the seven languages,
the converter must give the digits back.

Usage: number_oracle.py PATH_TO_numbers_cli
"""
import random
import subprocess
import sys

from num2words import num2words

LANGUAGES = ["en", "fr", "de", "it", "es", "nl", "pt"]

# Numbers the converter keeps as words on purpose, with the reason.
KEPT_AS_WORDS = {
    ("fr", 1): "un is also the article: a lone un stays a word",
    ("it", 1): "uno is also the article and pronoun: a lone uno stays a word",
    ("es", 1): "uno is also the pronoun (and un/una the article): a lone uno stays a word",
    ("pt", 1): "um is also the article: a lone um stays a word",
    ("it", 6): "sei is also the verb form (tu sei): a lone sei stays a word",
}
# num2words spellings that are not the language's own; the test spells them
# correctly before handing them over.
SPELLING = {
    "fr": [("vingtsième", "vingtième"), ("centsième", "centième")],
    "it": [("dicott", "diciott")],
}
KEPT_ORDINALS = {
    ("en", 1): "first is an ordinary word (at first): it stays a word when alone",
    ("en", 2): "second is an ordinary word (a second): it stays a word when alone",
    ("de", 8): "achte is also a verb form (achten): it stays a word when alone",
    ("it", 1): "primo is also an ordinary word (cousin): it stays a word when alone",
    ("it", 2): "secondo is also an ordinary word (according to): it stays a word when alone",
    ("it", 4): "quarto is also an ordinary word (quarter): it stays a word when alone",
    ("it", 9): "nono is also an ordinary word (grandfather): it stays a word when alone",
}
# Ordinals are written as digits in these languages only.
# Spanish and Portuguese ordinals are everyday words too often (segundo,
# cuarto, primero) and stay words.
ORDINAL_LANGUAGES = {"en": None, "fr": None, "de": None, "nl": None, "it": None}


def ordinal_digits(lang, n):
    if lang == "en":
        suffix = "th" if 11 <= n % 100 <= 13 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
        return f"{n}{suffix}"
    if lang == "fr":
        return "1er" if n == 1 else f"{n}e"
    if lang == "de":
        return f"{n}."
    if lang == "it":
        return f"{n}º"
    return f"{n}e"


def spread():
    rng = random.Random(20261218)
    numbers = set(range(0, 221))
    numbers.update([300, 555, 999, 1000, 1001, 1010, 1100, 1999, 2000, 2023, 9999, 10000, 10001, 21000,
                    71071, 80080, 99999, 100000, 100001, 123456, 999999, 1000000, 1000001, 2000000,
                    2500000, 1234567, 7654321, 9999999, 10000000, 21000000])
    for digits in range(3, 8):
        for _ in range(40):
            numbers.add(rng.randrange(10 ** (digits - 1), 10 ** digits))
    return sorted(numbers)


def spell(lang, n, to="cardinal"):
    words = num2words(n, lang=lang, to=to)
    for wrong, right in SPELLING.get(lang, []):
        words = words.replace(wrong, right)
    # num2words writes commas between English groups; speech has none.
    return words.replace(",", "")


def run(cli, lang, lines):
    out = subprocess.run([cli, lang], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[: len(lines)]


def main():
    cli = sys.argv[1]
    passed = failed = kept = 0
    for lang in LANGUAGES:
        cases = []  # (line, expected)
        for n in spread():
            words = spell(lang, n)
            if (lang, n) in KEPT_AS_WORDS:
                cases.append((f"[ {words} ]", f"[ {words} ]"))
                kept += 1
            else:
                cases.append((f"[ {words} ]", f"[ {n} ]"))
        if lang in ORDINAL_LANGUAGES:
            for n in list(range(1, 121)) + [200, 1000, 1001, 2023, 100000, 1000000]:
                words = spell(lang, n, "ordinal")
                if (lang, n) in KEPT_ORDINALS:
                    cases.append((f"[ {words} ]", f"[ {words} ]"))
                    kept += 1
                else:
                    cases.append((f"[ {words} ]", f"[ {ordinal_digits(lang, n)} ]"))
        got = run(cli, lang, [c[0] for c in cases])
        for (line, expected), actual in zip(cases, got):
            if actual == expected:
                passed += 1
            else:
                failed += 1
                print(f"{lang}: {line!r} gave {actual!r}, expected {expected!r}")
    for (lang, n), reason in sorted({**KEPT_AS_WORDS, **KEPT_ORDINALS}.items()):
        print(f"kept as words: {lang} {n}: {reason}")
    print(f"{kept} numbers checked as kept in words")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
