/*
 * Checks the regex wrapper: which patterns it accepts, how it describes a bad one, that escaped
 * text matches itself, and that invalid UTF-8 is refused.
 */
#include "formatting_rules/regex.h"

#include <gtest/gtest.h>

namespace quorril::formatting {
namespace {

TEST(ValidateRegex, AcceptsGoodPatternsAndDescribesBadOnes) {
  EXPECT_TRUE(validate_regex("\\d+"));
  EXPECT_TRUE(validate_regex("(?i)(?P<pre>\\s)?x"));
  EXPECT_TRUE(validate_regex("(?<name>a)"));
  auto bad = validate_regex("(");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full().find("missing closing parenthesis"), std::string::npos)
      << bad.error().full();
  EXPECT_FALSE(validate_regex("a{2,1}"));
  EXPECT_FALSE(validate_regex("\\C"));  // would split UTF-8 characters
}

TEST(RegexEscape, EveryAsciiPunctuationMatchesItself) {
  std::string all;
  // Covers the printable ASCII range, 0x20 to 0x7e, so a metacharacter left unescaped would break
  // the match.
  for (char c = 0x20; c < 0x7f; ++c) all.push_back(c);
  all += "é😀";
  auto re = Regex::compile(regex_escape(all));
  ASSERT_TRUE(re);
  // The angle brackets outside the match must survive, which shows that exactly the escaped text
  // was matched.
  EXPECT_EQ(re->replace_all("<" + all + ">", "X"), "<X>");
}

TEST(Regex, InvalidUtf8TextIsNotSearched) {
  auto re = Regex::compile("a");
  ASSERT_TRUE(re);
  // The "a" would match, but the invalid byte makes the whole call fail, so callers must handle a
  // missing result.
  EXPECT_FALSE(re->replace_all("a\xff", "b"));
}

}  // namespace
}  // namespace quorril::formatting
