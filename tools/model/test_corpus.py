#!/usr/bin/python3
"""The training texts (corpus.py): which fortune files are read, which
dictionary examples become texts, how alternatives are cut, and that no
text repeats or holds a held-out one.

  /usr/bin/python3 tools/model/test_corpus.py
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import (ding_examples, ding_german_examples, example_texts, fortune_files,  # noqa: E402
                    wordnet_definitions, wordnet_examples)

# Entries as the dictd files hold them: a headword, then indented examples.
ENGLISH_GERMAN = '''flu
      "I caught the flu."  - Ich habe mir die Grippe geholt.
      "I caught the flu."  - Ich habe mir die Grippe geholt.
      "Sit down. Have a tea!"  - Setz dich. Trink einen Tee!
      "What's on TV tonight?"  - Was kommt heute im Fernsehen?
'''
GERMAN_ENGLISH = '''Abänderungsantrag
      "einen Abänderungsantrag stellen/einbringen"  - move/propose an amendment, table an amendment
      "Es gibt sie in allen Varianten."  - They come in all shapes and sizes.
      "Ja, bitte."  - Yes, please. Thank you.
      "AA-Batterie"  - AA battery
      "im Großen und Ganzen"  - by and large (in general); on the whole
'''


class FortuneFilesTest(unittest.TestCase):
    def test_only_the_listed_collections_are_read(self):
        with tempfile.TemporaryDirectory() as folder:
            names = ["science", "science.dat", "science.u8", "art", "zippy", "off", "bofh-excuses"]
            for name in names:
                if name == "off":
                    os.mkdir(os.path.join(folder, name))
                else:
                    open(os.path.join(folder, name), "w").close()
            # As dpkg lists the packages: folders too, and files elsewhere;
            # bofh-excuses lies in the folder but comes from another package.
            listing = [folder, "/usr/share/doc/fortunes/copyright\n"] + [
                os.path.join(folder, name) + "\n" for name in names if name != "bofh-excuses"]
            self.assertEqual(fortune_files(listing, folder),
                             [os.path.join(folder, "science"), os.path.join(folder, "zippy")])


class DictionaryExamplesTest(unittest.TestCase):
    def test_english_german_examples(self):
        self.assertEqual(list(ding_examples(ENGLISH_GERMAN)),
                         ["I caught the flu.", "Sit down.", "Have a tea!"])

    def test_german_english_translations(self):
        self.assertEqual(sorted(ding_german_examples(GERMAN_ENGLISH)), sorted([
            "move an amendment", "table an amendment",  # the first of slashed words
            "They come in all shapes and sizes.",  # a sentence keeps its commas
            "Yes, please.", "Thank you.",
            "on the whole",  # letters read out and bracketed asides go
        ]))

    def test_wordnet_definitions_and_examples(self):
        glosses = [' a tangible and visible entity; an entity that can cast a shadow; '
                   '"it was full of rackets, balls and other objects"  \n',
                   ' (botany) a plant (as (rare) moss) that grows on rock; "lichens"  \n',
                   ' a unit (as of length; see meter  \n']
        self.assertEqual(list(wordnet_definitions(glosses)), [
            "a tangible and visible entity", "an entity that can cast a shadow",
            "a plant   that grows on rock",  # an aside inside an aside goes with it
            "see meter",  # "a unit (as of length" has a bracket that does not close
        ])
        self.assertEqual(list(wordnet_examples(glosses)),
                         ["it was full of rackets, balls and other objects", "lichens"])

    def test_texts_are_normalised_new_and_free_of_held_out_ones(self):
        examples = ["Move an amendment.", "move an  amendment", "Too short",
                    "I know the answer is no.", "Sit down and have a tea!", "call me at 9 tonight"]
        texts = example_texts(examples, 1, known={"sit down and have a tea"}, held={"answer is no"})
        self.assertEqual(texts, ["move an amendment"])


if __name__ == "__main__":
    unittest.main()
