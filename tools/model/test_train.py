#!/usr/bin/python3
"""Reading the training clips (train.py's Clips): the samples of any span are
those of the split's audio.bin, and a span past its end is refused rather
than cut short.

  /usr/bin/python3 tools/model/test_train.py
"""
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train import Clips  # noqa: E402


class ClipsTest(unittest.TestCase):
    def test_spans_read_the_stored_samples(self):
        samples = np.arange(-5000, 5000, 3, dtype=np.int16)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "audio.bin")
            samples.tofile(path)
            clips = Clips(path)
            # the first clip, one in the middle at an odd offset, the last
            # and an empty one
            for start, stop in ((0, 100), (1001, 1777), (len(samples) - 9, len(samples)), (50, 50)):
                np.testing.assert_array_equal(clips[start:stop], samples[start:stop])
            with self.assertRaisesRegex(ValueError, "past the end"):
                clips[len(samples) - 9:len(samples) + 1]


if __name__ == "__main__":
    unittest.main()
