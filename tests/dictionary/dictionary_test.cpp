/*
 * Checks the correction of a text against a list of words, first as a whole and then in its parts.
 * The text is cut into words and the separators after them; a word, or two neighbours joined, is
 * looked up by its folded form and, failing that, by edit distance. A match puts in the entry's
 * own spelling and leaves the other separators alone. Confidence values can only hold back the
 * fuzzy step, never an exact match. The later tests fix what this rests on: the confidence map,
 * the segments, the best match and the distance itself.
 */
#include "dictionary/dictionary.h"

#include <gtest/gtest.h>

#include <random>

#include "core/log.h"

namespace quorril::dictionary {
namespace {

// An empty timed list means that no confidence is known, and such words may still be matched
// fuzzily.
struct Case {
  const char* name;
  std::vector<std::string> words;
  const char* text;
  std::vector<WordConfidence> timed;
  const char* expected;
};

TEST(ApplyDictionary, CorrectsExactFuzzyAndJoinedWords) {
  // Confidence stops fuzzy matching from 0.45 upwards; 0.44 still allows it. "marien" is one edit
  // from both Marion and Marian, so neither is chosen. An entry keeps its space while a pair is
  // joined without one: "newyork" is one edit from "new york" but too short for a fuzzy pair,
  // whereas "sanfrancisko", two edits away, is long enough. "kuberrnetes" is one edit from
  // Kubernetes, unless "netes" is an entry by itself.
  const Case cases[] = {
      {"exact ignoring case keeps punctuation",
       {"Paris"},
       "je vais à paris.",
       {},
       "je vais à Paris."},
      {"accents fold on the text side", {"Café"}, "cafe", {}, "Café"},
      {"accents fold on the entry side", {"cafe"}, "CAFÉ", {}, "cafe"},
      {"unfolded accent only matches fuzzily", {"Ángel"}, "angel", {}, "Ángel"},
      {"fuzzy distance one on a long word", {"Kubernetes"}, "kubernetis", {}, "Kubernetes"},
      {"a confident word is not fuzzed",
       {"Kubernetes"},
       "kubernetis",
       {{"kubernetis", 0.45f}},
       "kubernetis"},
      {"an unsure word is fuzzed",
       {"Kubernetes"},
       "kubernetis",
       {{"kubernetis", 0.44f}},
       "Kubernetes"},
      {"four letters never fuzzy", {"Mars"}, "mors", {}, "mors"},
      {"a tie gives no match", {"Marion", "Marian"}, "marien", {}, "marien"},
      {"pair joined by space", {"GitHub"}, "git hub", {}, "GitHub"},
      {"pair joined by hyphen", {"GitHub"}, "git-hub", {}, "GitHub"},
      {"comma prevents a pair", {"GitHub"}, "git, hub", {}, "git, hub"},
      {"two spaces prevent a pair", {"GitHub"}, "git  hub", {}, "git  hub"},
      {"pair keeps the following separator", {"GitHub"}, "git hub, ok", {}, "GitHub, ok"},
      {"entry with a space is not matched exactly by a pair",
       {"New York"},
       "new york",
       {},
       "new york"},
      {"fuzzy pair of a long joined key",
       {"San Francisco"},
       "san francisko",
       {{"san", 0.2f}, {"francisko", 0.3f}},
       "San Francisco"},
      {"confident pair is not fuzzed",
       {"San Francisco"},
       "san francisko",
       {{"san", 0.9f}},
       "san francisko"},
      {"second word matching alone blocks a fuzzy pair",
       {"Netes", "Kubernetes"},
       "kuberr netes",
       {},
       "kuberr Netes"},
      {"fuzzy pair otherwise", {"Kubernetes"}, "kuberr netes", {}, "Kubernetes"},
      {"apostrophe splits words", {"Hôtel"}, "l'hôtel", {}, "l'Hôtel"},
      {"later of two alike entries wins", {"Paris", "paris"}, "PARIS", {}, "paris"},
      {"empty dictionary", {}, "anything at all", {}, "anything at all"},
      {"empty text", {"Paris"}, "", {}, ""},
      {"no alphanumerics", {"Paris"}, " ,.;!? ", {}, " ,.;!? "},
      {"final sigma of the entry matches a final sigma",
       {"ΟΔΟΣ"},
       "\u03bf\u03b4\u03bf\u03c2",
       {},
       "ΟΔΟΣ"},
      {"final sigma of the entry differs from a medial one",
       {"ΟΔΟΣ"},
       "\u03bf\u03b4\u03bf\u03c3",
       {},
       "\u03bf\u03b4\u03bf\u03c3"},
      {"invalid bytes are copied through", {"Paris"}, "paris\xff", {}, "Paris\xff"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_dictionary(c.text, c.words, std::span<const WordConfidence>(c.timed)),
              c.expected)
        << c.name;
}

TEST(ApplyDictionary, FuzzyMatchingStopsAbove100EntriesButExactMatchesStay) {
  std::vector<std::string> words = {"Kubernetes", "GitHub"};
  // Fills the list to exactly 100 entries, the last size at which fuzzy matching works. The index
  // at the end keeps the fillers distinct.
  for (int i = 0; words.size() < 100; ++i)
    words.push_back("filler" + std::string(1, char('a' + i % 26)) + "x" + std::to_string(i));
  EXPECT_EQ(apply_dictionary("kubernetis git hub", words, {}), "Kubernetes GitHub");
  words.push_back("one more");
  // With 101 entries "kubernetis" stays as it is. "git hub" is still joined, because its joined
  // form equals the key exactly.
  EXPECT_EQ(apply_dictionary("kubernetis git hub kubernetes", words, {}),
            "kubernetis GitHub Kubernetes");
}

// The record type is the caller's own: text and confidence are read by name, and further fields
// such as start do no harm.
TEST(ApplyDictionary, TakesAnyTimedWordRecord) {
  struct Timed {
    std::string text;
    float confidence;
    double start;
  };
  std::vector<Timed> timed = {{"Kubernetis,", 0.9f, 0.0}};
  // The piece "kubernetis" of the timed word is confident.
  EXPECT_EQ(apply_dictionary("kubernetis", {"Kubernetes"}, timed), "kubernetis");
}

TEST(ConfidenceMap, KeepsTheHighestConfidencePerNormalisedPiece) {
  // "Café-bar" gives its 0.3 to both pieces. For "cafe" the later 0.7 is higher and wins; for
  // "bar" the later 0.1 is lower and is dropped.
  std::vector<WordConfidence> timed = {
      {"Café-bar", 0.3f}, {"cafe", 0.7f}, {"BAR", NAN}, {"bar", 0.1f}};
  auto map = build_word_confidence_map(timed);
  EXPECT_FLOAT_EQ(map.at("cafe"), 0.7f);
  EXPECT_FLOAT_EQ(map.at("bar"), 0.3f);  // NaN never replaces a stored value
  EXPECT_EQ(map.size(), 2u);
}

TEST(Segments, ReproduceTheTextByteForByte) {
  // Joining each word with its separator must give back the input, emoji and invalid bytes
  // included; otherwise a correction would alter text it did not match.
  for (std::string_view text : {"", "abc", "l'hôtel", "a  b.", "😀x,y", "\xff\xfe ok"}) {
    SegmentIterator it(text);
    std::string joined;
    while (auto s = next_text_segment(it)) {
      joined += s->word;
      joined += s->separator;
    }
    EXPECT_EQ(joined, text);
  }
  SegmentIterator it("l'hôtel");
  // The two calls run from left to right, so a is the first segment.
  auto a = it.next(), b = it.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->word, "l");
  EXPECT_EQ(a->separator, "'");
  EXPECT_EQ(b->word, "hôtel");
  EXPECT_EQ(b->separator, "");
  EXPECT_FALSE(it.next());
}

TEST(FuzzyBestMatch, LogsTheCorrectionAndIgnoresMapOrder) {
  // The correction is logged at debug level, so the level has to be lowered before the match is
  // made.
  log::set_max_level(log::Level::Debug);
  log::Capture capture;
  auto map = build_dictionary_map({"Kubernetes"});
  // The limit is 2 and the distance found is 1, the number the log line reports.
  EXPECT_EQ(fuzzy_best_match("kubernetis", map, 2), "Kubernetes");
  EXPECT_TRUE(capture.contains("dictionary post-correction: kubernetis -> Kubernetes (d=1)"));
  // A tie at the best distance is a tie whichever key comes first.
  for (auto words : {std::vector<std::string>{"Marion", "Marian", "Maximilian"},
                     std::vector<std::string>{"Maximilian", "Marian", "Marion"}})
    EXPECT_FALSE(fuzzy_best_match("marien", build_dictionary_map(words), 1));
  // The level is shared by the whole program and is put back for the tests that follow.
  log::set_max_level(log::Level::Info);
}

TEST(Levenshtein, CountsScalarValues) {
  EXPECT_EQ(levenshtein(U"", U"abc"), 3u);
  EXPECT_EQ(levenshtein(U"kitten", U"sitting"), 3u);
  // An accented letter is one char32_t and so one edit; counted in UTF-8 bytes it would be two.
  EXPECT_EQ(levenshtein(U"café", U"cafe"), 1u);
}

TEST(Levenshtein, TheBoundedFormAgreesWithTheFullOne) {
  // A fixed seed makes a failure repeat. Up to 8 letters from an alphabet of 3 give many pairs
  // that lie close together, where the limit matters.
  std::mt19937 rng(3);
  for (int n = 0; n < 5000; ++n) {
    std::u32string a, b;
    for (size_t k = rng() % 9; k > 0; --k) a.push_back(U'a' + rng() % 3);
    for (size_t k = rng() % 9; k > 0; --k) b.push_back(U'a' + rng() % 3);
    size_t max = rng() % 4, full = levenshtein(a, b);
    // Past the limit the bounded form answers max + 1 and not the true distance: with a distance
    // of 5 and a limit of 2 it gives 3.
    ASSERT_EQ(bounded_levenshtein(a, b, max), std::min(full, max + 1));
  }
}

}  // namespace
}  // namespace quorril::dictionary
