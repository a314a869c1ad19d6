// The character classes, the spacing rule and the vocab.txt reader.
#include "engine/helpers.h"

#include <gtest/gtest.h>

namespace quorril::engine {
namespace {

// Neither word characters nor letters and digits contain the other set: the underscore, combining
// accents and the joiner are word characters alone, and ½ is a letter or digit alone. The spacing
// rule below depends on the word class.
TEST(CharacterClasses, PinnedDefinitions) {
  struct Case {
    char32_t c;
    bool word, letter_or_digit, space;
  } cases[] = {
      {U'a', true, true, false},       {U'\u00E9', true, true, false},  // é
      {U'\u0301', true, false, false},                                  // combining acute accent
      {U'_', true, false, false},      {U'7', true, true, false},
      {U'\u00BD', false, true, false},  // ½ (No)
      {U'\u2163', true, true, false},   // Ⅳ (Nl, Alphabetic)
      {U'-', false, false, false},     {U',', false, false, false},
      {U' ', false, false, true},      {U'\u00A0', false, false, true},  // no-break space
      {U'\u3000', false, false, true}, {U'\u200D', true, false, false},  // ideographic space, ZWJ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_word_char(c.c), c.word) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_letter_or_digit(c.c), c.letter_or_digit) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_whitespace(c.c), c.space) << std::hex << static_cast<uint32_t>(c.c);
  }
}

// A white space survives, as one ASCII space, if a word character comes right after it. Of two
// spaces before world the first is thus dropped and the second kept, and a space before a comma or
// at the end vanishes. In the case with two leading spaces, the first goes as the start of the
// text and the second stays because t follows.
TEST(SpacingRule, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" Hello , world .", "Hello, world."},
      {" Hello  world", "Hello world"},
      {" Hello world ", "Hello world"},
      {"", ""},
      {"no spaces", "no spaces"},
      {"  two leading", " two leading"},  // only the very first whitespace is the start
      {"a \u00BD", "a\u00BD"},            // ½ is no word character
      {"a \u0301b", "a \u0301b"},         // a combining accent is
      {"a\u00A0b", "a b"},                // any whitespace becomes one ASCII space
      {"a\t\nb", "a b"},
      {"x -y", "x-y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_transcript_spacing(c.in), c.out) << '"' << c.in << '"';
}

// The text of a line ends at its first space and the id runs to the next space or the line end.
// Two spaces in a row leave the id empty, and a tab does not separate, so both lines are skipped,
// as are -8 and 9x, while +3 is accepted. The mark U+2581 becomes a space.
TEST(Vocab, LineRules) {
  const std::string text =
      "<unk> 0\n"
      "\xE2\x96\x81the 5\r\n"
      "tab\t6\n"
      "two  7\n"
      "minus -8\n"
      "letter 9x\n"
      "plus +3\n"
      "third 2 extra\n"
      "trailing 4   \n"
      "dup 1\n"
      "again 1\n"
      " 10\n"
      "<blk> 11\n"
      "nolf 12";
  auto v = parse_vocab(text);
  ASSERT_TRUE(v.ok()) << v.error().full();
  // The highest id is 12, so the table has 13 entries; ids without a valid line are still present,
  // as empty strings.
  ASSERT_EQ(v->tokens.size(), 13u);
  EXPECT_EQ(v->blank_idx, 11);
  EXPECT_EQ(v->tokens[0], "");
  EXPECT_EQ(v->tokens[5], " the");
  EXPECT_EQ(v->tokens[3], "plus");
  EXPECT_EQ(v->tokens[2], "third");
  EXPECT_EQ(v->tokens[4], "trailing");
  EXPECT_EQ(v->tokens[1], "again") << "the later line wins";
  EXPECT_EQ(v->tokens[10], "") << "an empty token text";
  EXPECT_EQ(v->tokens[11], "<blk>");
  EXPECT_EQ(v->tokens[12], "nolf");
  for (int skipped : {6, 7, 8, 9}) EXPECT_EQ(v->tokens[skipped], "") << skipped;
}

TEST(Vocab, BlankAndLimits) {
  auto last_blank = parse_vocab("<blk> 1\n<blk> 3\n");
  ASSERT_TRUE(last_blank.ok());
  EXPECT_EQ(last_blank->blank_idx, 3);
  // The largest 64-bit id still parses, but a table of id + 1 entries would overflow, so it is an
  // error. One more, as below, fails to parse and is handled like any malformed line.
  auto huge = parse_vocab("a 18446744073709551615\n<blk> 1\n");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "I/O error");
  // Neither the id 2^24 nor a short file claiming a huge table is read.
  for (const char* text : {"a 16777216\n<blk> 1\n", "<blk> 16777215\n", "a 0\n<blk> 261\n"}) {
    auto r = parse_vocab(text);
    EXPECT_FALSE(r.ok()) << text;
  }
  // 260 entries from two short lines are accepted while the 262 above are refused, so the bound
  // depends on more than the 2^24 limit.
  EXPECT_TRUE(parse_vocab("a 0\n<blk> 259\n").ok());
  auto overflow = parse_vocab("a 18446744073709551616\n<blk> 1\n");
  ASSERT_TRUE(overflow.ok()) << "an id that does not fit 64 bits only skips its line";
  EXPECT_EQ(overflow->tokens.size(), 2u);
}

}  // namespace
}  // namespace quorril::engine
