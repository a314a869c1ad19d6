#include "formatting_rules/highlighter.h"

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
  for (const auto& c : cases) {
    auto r = compute_highlights(c.text, c.settings, c.words);
    EXPECT_EQ(r.text, c.formatted) << c.name;
    EXPECT_EQ(r.spans, c.spans) << c.name;
  }
}

TEST(Highlights, SerialiseAsCompactJson) {
  nlohmann::json payload = {{"seq", 1}};
  serialize_highlights(payload, {{0, 5}, {6, 9}});
  EXPECT_EQ(payload["highlights"].dump(), R"([{"end":5,"start":0},{"end":9,"start":6}])");
  json::Json ordered = json::Json::object();
  serialize_highlights(ordered, {{0, 5}, {6, 9}});
  EXPECT_EQ(ordered.dump(), R"({"highlights":[{"start":0,"end":5},{"start":6,"end":9}]})");
  serialize_highlights(ordered, {});
  EXPECT_EQ(ordered.dump(), R"({"highlights":[]})");
}

}  // namespace
}  // namespace quorril::formatting
