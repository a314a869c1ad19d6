/*
 * Checks that clean_transcript collapses white space, cuts runs of a repeated word to two and,
 * when its flag is set, drops hesitation words. A table pairs inputs with exact outputs, and a
 * second test feeds it bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "audio/clean_recording.h"

namespace quorril::audio {
namespace {

struct Case {
  const char* name;
  const char* input;
  bool remove;
  const char* expected;
};

TEST(CleanTranscript, Table) {
  const Case cases[] = {
      {"hesitations with punctuation go", "Um, I think, uh, we should", true, "I think, we should"},
      {"removal off keeps words, single spaces", "Um,  I think,\tuh, we should", false,
       "Um, I think, uh, we should"},
      {"three repeats become two", "the the the cat", false, "the the cat"},
      {"repeats compare lower-cased", "The the THE the", false, "The the"},
      {"punctuation is part of the word", "no, no, no", false, "no, no, no"},
      {"removed hesitation joins a run", "I I uh I mean", true, "I I mean"},
      {"mm-hmm with a dot", "Mm-hmm. ok", true, "ok"},
      {"trailing dots", "hmm... yes", true, "yes"},
      {"longer variants stay", "uhhhh heh euhh", true, "uhhhh heh euhh"},
      {"a lone dash stays", "well - yes", true, "well - yes"},
      {"only hesitations", "uh um hmm", true, ""},
      {"line feed and spaces", "a  \n   b", false, "a b"},
      {"unicode white space", "a\u00a0\u2003b", false, "a b"},
      {"unicode lower-casing", "ÉTÉ été Été", false, "ÉTÉ été"},
      {"empty", "", true, ""},
      {"hesitation in capitals", "EUH bon", true, "bon"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_transcript(c.input, c.remove), c.expected) << c.name;
  }
}

TEST(CleanTranscript, InvalidUtf8DoesNotCrash) {
  // The bytes 0xff and 0xfe never occur in UTF-8, and they must come out unchanged.
  const std::string bad = "a \xff\xfe b";
  EXPECT_EQ(clean_transcript(bad, true), "a \xff\xfe b");
}

}  // namespace
}  // namespace quorril::audio
