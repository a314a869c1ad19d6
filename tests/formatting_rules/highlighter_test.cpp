/*
 * Checks that formatted text comes back with the right ranges marked, for dictionary words and for
 * words that a rule put in. compute_highlights returns the text and the spans together, and the
 * spans index that returned text, not the input. The text must equal what the formatter gives for
 * the same settings. The last test writes spans into JSON payloads.
 */
#include "formatting_rules/highlighter.h"

#include "formatting_rules/formatter.h"

#include <gtest/gtest.h>

namespace quorril::formatting {
namespace {

using Spans = std::vector<HighlightSpan>;

TEST(Highlights, MarkDictionaryWordsAndReplacementWords) {
  FormattingSettings plain;  // defaults: short texts of up to 3 words, trailing space
  FormattingSettings btw;
  btw.rules = {{"r", "btw", "by the way", true, MatchMode::Smart, std::nullopt},
               {"n", "absent", "never used", true, MatchMode::Smart, std::nullopt}};
  FormattingSettings same;  // rules whose replacement gives back what they matched
  // Both rules match "ok" and write "ok" again, the second by joining its two groups. Such a match
  // must not count as a replacement, or 8 to 10 would be marked in "the end ok again".
  same.rules = {{"e", "ok", "ok", true, MatchMode::Exact, std::nullopt},
                {"x", "(o)(k)", "$1$2", true, MatchMode::Regex, std::nullopt}};
  struct Case {
    const char* name;
    const char* text;
    FormattingSettings settings;
    std::vector<std::string> words;
    const char* formatted;
    Spans spans;
  } cases[] = {
      {"word with its full stop",
       "I deploy on Kubernetes.",
       plain,
       {"Kubernetes"},
       "I deploy on Kubernetes. ",
       {{12, 23}}},
      {"lower-cased comparison",
       "I deploy on Kubernetes.",
       plain,
       {"kubernetes"},
       "I deploy on Kubernetes. ",
       {{12, 23}}},
      {"characters, not bytes",
       "on se voit au Café demain",
       plain,
       {"Café"},
       "on se voit au Café demain ",
       {{14, 18}}},
      {"no accent folding",
       "on se voit au Café demain",
       plain,
       {"Cafe"},
       "on se voit au Café demain ",
       {}},
      {"replacement words, and the same word elsewhere",
       "the end ok btw",
       btw,
       {},
       "the end ok by the way ",
       {{0, 3}, {11, 13}, {14, 17}, {18, 21}}},
      {"two-word entry marks nothing",
       "we flew to New York today",
       plain,
       {"New York"},
       "we flew to New York today ",
       {}},
      {"nothing to mark", "a b c d", plain, {}, "a b c d ", {}},
      {"a rule that changes nothing marks nothing",
       "the end ok again",
       same,
       {},
       "the end ok again ",
       {}},
  };
  // Every input has at least four words, one above the default short limit, so case and final
  // marks stay and each text ends with the added space.
  for (const auto& c : cases) {
    auto r = compute_highlights(c.text, c.settings, c.words);
    EXPECT_EQ(r.text, c.formatted) << c.name;
    EXPECT_EQ(r.spans, c.spans) << c.name;
  }
}

// The highlights reuse their pass over the rules for the text they return:
// it must be the formatter's text byte for byte, short texts included.
TEST(Highlights, FormatExactlyAsTheFormatter) {
  FormattingSettings s;
  s.built_in.space_before_punctuation = true;
  s.built_in.convert_text_numbers = true;
  s.rules = {{"a", "new line", "\n", true, MatchMode::Smart, std::nullopt},
             {"b", " um", "", true, MatchMode::Exact, std::nullopt},
             {"c", "\\bokay\\b", "OK", true, MatchMode::Regex, std::nullopt},
             {"d", "Hello", "hi", true, MatchMode::Exact, std::nullopt}};
  // The copy drops the short-text step and the trailing space, so "Hello okay?" takes a different
  // path under each of the two settings.
  FormattingSettings no_trailing = s;
  no_trailing.built_in.trailing_space = false;
  no_trailing.built_in.short_text_correction = 0;
  const char* texts[] = {
      "Hello okay?",  // short: tidied before the rules
      "Hello there okay um twenty one people came! new line three hundred and five",
      "um, okay. Twenty one? yes",
      "",
      "\xff invalid bytes twenty two okay",
  };
  // The dictionary is empty because only the text is compared. The input with an invalid byte
  // checks that both paths treat text the matcher refuses in the same way.
  for (const auto* settings : {&s, &no_trailing})
    for (const char* t : texts)
      EXPECT_EQ(compute_highlights(t, *settings, {}).text, apply_formatting_rules(t, *settings))
          << t;
}

TEST(Highlights, SerialiseAsCompactJson) {
  // nlohmann::json sorts its keys, so "end" comes before "start" here, while json::Json keeps the
  // order of insertion and gives "start" first.
  nlohmann::json payload = {{"seq", 1}};
  serialize_highlights(payload, {{0, 5}, {6, 9}});
  EXPECT_EQ(payload["highlights"].dump(), R"([{"end":5,"start":0},{"end":9,"start":6}])");
  json::Json ordered = json::Json::object();
  serialize_highlights(ordered, {{0, 5}, {6, 9}});
  EXPECT_EQ(ordered.dump(), R"({"highlights":[{"start":0,"end":5},{"start":6,"end":9}]})");
  // A second call replaces the earlier array, and an empty list is written as [] instead of
  // leaving the member out.
  serialize_highlights(ordered, {});
  EXPECT_EQ(ordered.dump(), R"({"highlights":[]})");
}

}  // namespace
}  // namespace quorril::formatting
