/*
 * Runs the text formatter on literal inputs and compares the whole output string. One group goes
 * through apply_formatting_rules, where short-text tidying, punctuation spacing, number
 * conversion, the rules and the trailing space act together. Another calls apply_custom_rule, so
 * that one rule's matching shows without the built-in steps. Settings start from a helper that
 * fixes three built-in options, and the tests then add rules or number options to the copy it
 * returns.
 */
#include "formatting_rules/formatter.h"

#include <gtest/gtest.h>

namespace quorril::formatting {
namespace {

// Rules stay empty and number conversion stays at its default, off, so a test sees the three given
// options and whatever it adds itself. A short_limit of 0 turns the tidying of short texts off;
// the rule tests pass 0 so that their few-word inputs keep their capitals and final mark.
FormattingSettings with(uint64_t short_limit, bool space_before, bool trailing) {
  FormattingSettings s;
  s.built_in.short_text_correction = short_limit;
  s.built_in.space_before_punctuation = space_before;
  s.built_in.trailing_space = trailing;
  return s;
}

// Each row gives the result of the whole sequence, so the order of steps shows. With a limit of 3
// and spacing on, "Vraiment?" becomes "vraiment": the mark goes before a space could be put in
// front of it. A short text also gets no trailing space, even with that option on. "Yes..." loses
// one stop and gives "yes..", while "Hello. " keeps its stop because the last character is the
// space.
TEST(FormattingRules, BuiltInSteps) {
  struct Case {
    const char* name;
    FormattingSettings settings;
    const char* in;
    const char* out;
  } cases[] = {
      {"short: stop removed, capital lowered, no trailing space", with(3, false, true),
       "Hello world.", "hello world"},
      {"short: all capitals stay", with(3, false, true), "NASA rocks!", "NASA rocks"},
      {"short: white space collapses", with(3, false, true), "Bonjour  à   tous.",
       "bonjour à tous"},
      {"four words are not short", with(3, false, true), "One two three four.",
       "One two three four. "},
      {"only one final mark goes", with(3, false, true), "Yes...", "yes.."},
      {"final space keeps the mark", with(3, false, true), "Hello. ", "hello."},
      {"short mark removed before spacing", with(3, true, true), "Vraiment?", "vraiment"},
      {"accented capital lowered", with(3, false, false), "École Été", "école été"},
      {"single letter and digit-first stay", with(3, false, false), "A 3Com", "A 3Com"},
      {"zero turns short texts off", with(0, false, false), "Hello.", "Hello."},
      {"empty text is never short, gets a space", with(3, false, true), "", " "},
      {"white space only is never short", with(3, false, true), "  ", "  "},
      {"space before marks", with(0, true, false), "Vraiment?", "Vraiment ?"},
      {"already spaced", with(0, true, false), "Vraiment ?", "Vraiment ?"},
      {"mark at the start gets none", with(0, true, false), "?!", "? !"},
      {"both marks", with(0, true, false), "Quoi?!", "Quoi ? !"},
      {"carriage return does not prevent it", with(0, true, false), "a\r?", "a\r ?"},
      {"tab and line feed prevent it", with(0, true, false), "a\t? b\n!", "a\t? b\n!"},
      {"no space after a line feed", with(0, false, true), "line\n", "line\n"},
      {"a space after a tab", with(0, false, true), "cell\t", "cell\t "},
      {"no second space", with(0, false, true), "done ", "done "},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_formatting_rules(c.in, c.settings), c.out) << c.name;
}

// Smart ignores case, takes the trigger literally and also handles separators around the match:
// removing "um" from "so, um, yes" leaves "so yes". Regex expands $ groups in the replacement, and
// a missing group gives nothing. Exact compares case and takes both strings literally. For "cab"
// in "cacab", a search that fails at the second "c" must resume there, giving "caZ". With "ab" to
// "a", "abb ab" gives "ab a"; scanning the output again would wrongly shorten the new "ab".
TEST(FormattingRules, CustomRulesByMode) {
  struct Case {
    const char* name;
    const char* text;
    const char* trigger;
    const char* replacement;
    MatchMode mode;
    const char* out;
  } cases[] = {
      {"smart keeps the separator group", "first. New line, second", "new line", "\n",
       MatchMode::Smart, "first. \n second"},
      {"smart empty replacement removes separator and comma", "so, um, yes", "um", "",
       MatchMode::Smart, "so yes"},
      {"smart has no word boundary", "umbrella", "um", "", MatchMode::Smart, "brella"},
      {"smart replacement dollars are literal", "pay x now", "x", "$5", MatchMode::Smart,
       "pay $5 now"},
      {"smart escapes the trigger", "a (b) c", "(b)", "B", MatchMode::Smart, "a B c"},
      {"smart is case-insensitive in Unicode", "ÉTÉ chaud", "été", "hiver", MatchMode::Smart,
       "hiver chaud"},
      {"regex group five missing inserts nothing", "abc", "b", "[$5]", MatchMode::Regex, "a[]c"},
      {"regex numbered and named groups", "John Smith", "(?P<first>\\w+) (?<last>\\w+)",
       "${last}, $1 $$", MatchMode::Regex, "Smith, John $"},
      {"regex unknown name inserts nothing", "ab", "(?P<x>a)", "${y}-", MatchMode::Regex, "-b"},
      {"regex digits are Unicode", "٣ apples", "\\d", "N", MatchMode::Regex, "N apples"},
      {"regex that does not compile changes nothing", "a(b", "(", "x", MatchMode::Regex, "a(b"},
      {"regex empty matches are not doubled after a match", "baaac", "a*", "-", MatchMode::Regex,
       "-b-c-"},
      {"regex dollar only at the very end", "end\n", "d$", "D", MatchMode::Regex, "end\n"},
      {"exact is case-sensitive", "um Um", "Um", "", MatchMode::Exact, "um "},
      {"exact treats everything literally", "a.b a$b", "$", "\\1", MatchMode::Exact, "a.b a\\1b"},
      {"exact without overlap", "aaaa", "aa", "b", MatchMode::Exact, "bb"},
      {"exact shorter at both ends", "-a--b-", "-", "", MatchMode::Exact, "ab"},
      {"exact same length", "cat hat", "at", "og", MatchMode::Exact, "cog hog"},
      {"exact longer", "x y x", "x", "xyz", MatchMode::Exact, "xyz y xyz"},
      {"exact never rescans its own output", "abb ab", "ab", "a", MatchMode::Exact, "ab a"},
      {"exact finds a trigger its first characters start early", "cacab abcab", "cab", "Z",
       MatchMode::Exact, "caZ abZ"},
      {"exact multi-byte", "été où été", "été", "e", MatchMode::Exact, "e où e"},
  };
  // Calling the rule directly keeps the built-in steps out; under default settings a short input
  // such as "abc" would also be tidied.
  for (const auto& c : cases)
    EXPECT_EQ(apply_custom_rule(c.text, c.trigger, c.replacement, c.mode), c.out) << c.name;
}

// Rule 1 does not compile, rule 2 is disabled and rule 3 has an empty trigger, so none of them
// touches the text. Rule 4 turns "a cat" into "a lion", and rule 5 works on that output to give "a
// tiger". Had rule 2 run, "cat" would already be "dog" and rules 4 and 5 would find nothing.
TEST(FormattingRules, RulesRunInOrderSkippingDisabledEmptyAndBrokenOnes) {
  FormattingSettings s = with(0, false, false);
  s.rules = {
      {"1", "(", "x", true, MatchMode::Regex, std::nullopt},
      {"2", "cat", "dog", false, MatchMode::Exact, std::nullopt},
      {"3", "", "never", true, MatchMode::Exact, std::nullopt},
      {"4", "cat", "lion", true, MatchMode::Exact, std::nullopt},
      {"5", "lion", "tiger", true, MatchMode::Exact, std::nullopt},
  };
  EXPECT_EQ(apply_formatting_rules("a cat", s), "a tiger");
}

TEST(FormattingRules, APatternThatHitsAMatcherLimitLeavesTheTextUnchanged) {
  // Catastrophic backtracking at the first position: without limits the
  // matcher would give up on "^(a+)+x" only after 2^40 steps and then
  // replace the "!"; with them the rule gives up and changes nothing, while
  // the next rule still runs.
  std::string text(40, 'a');
  text += '!';
  FormattingSettings s = with(0, false, false);
  s.rules = {{"1", "^(a+)+x|!", "x", true, MatchMode::Regex, std::nullopt},
             {"2", "aaaa", "b", true, MatchMode::Exact, std::nullopt}};
  // A short input proves that the pattern compiles and can match. The first alternative fails for
  // want of an "x", then the second replaces "!", so an unchanged result on the long text comes
  // from the limit.
  EXPECT_EQ(apply_custom_rule("ab!", "^(a+)+x|!", "x", MatchMode::Regex), "abx");  // it matches
  // The 40 letters make ten groups of "aaaa", hence ten "b"; the "!" is still there because the
  // first rule changed nothing.
  EXPECT_EQ(apply_formatting_rules(text, s), std::string(10, 'b') + "!");
  // Deep nesting that exhausts the depth or heap limit: the whole text would
  // match (and be removed) without them.
  std::string deep(20000, 'a');
  // The same pattern removes a three-letter text completely, so the deep text coming back whole
  // means the match was given up.
  EXPECT_EQ(apply_custom_rule("aab", "(?:(a)|b)*$", "", MatchMode::Regex), "");
  EXPECT_EQ(apply_custom_rule(deep, "(?:(a)|b)*$", "", MatchMode::Regex), deep);
}

TEST(FormattingRules, SpokenNumbersByExactLanguageCode) {
  FormattingSettings s = with(0, false, false);
  s.built_in.convert_text_numbers = true;
  s.built_in.text_numbers_language = "fr";
  EXPECT_EQ(apply_formatting_rules("il a vingt et un ans", s), "il a 21 ans");
  // Codes are compared whole and with case. Each of these falls back to English, so "twenty one"
  // is converted and the French "vingt" is left as a word.
  for (const char* code : {"FR", "fr-FR", "xx", ""}) {
    s.built_in.text_numbers_language = code;
    EXPECT_EQ(apply_formatting_rules("twenty one et vingt", s), "21 et vingt") << code;
  }
  // The language code is still the empty one from the loop, which selects English, so only the
  // switch keeps "twenty one" as words.
  s.built_in.convert_text_numbers = false;
  EXPECT_EQ(apply_formatting_rules("twenty one", s), "twenty one");
}

TEST(FormattingRules, WordCount) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\n"), 0u);
  EXPECT_EQ(count_words("a\u00a0b\u2003c"), 3u);  // no-break and em spaces split words
  // The limit is inclusive: one word is short at a limit of 1, two words are not.
  EXPECT_TRUE(is_short_text("one", 1));
  EXPECT_FALSE(is_short_text("one two", 1));
}

}  // namespace
}  // namespace quorril::formatting
