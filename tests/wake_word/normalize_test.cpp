/*
 * Compares normalize_phrase with a table of exact outputs, naming the input of a row that differs.
 */
#include <gtest/gtest.h>

#include "wake_word/types.h"

namespace quorril::wake_word {
namespace {

// Accents vanish because letters are decomposed and their combining marks dropped; Hangul stays
// decomposed, so the last row expects three jamo. An apostrophe leaves no space behind, giving
// "dont", while a tab or wide space becomes one plain space.
TEST(NormalizePhrase, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"OK Jovrek", "ok jovrek"},
      {"  okay   jovrik  ", "ok jovrek"},
      {"Okays jovriks", "okays jovriks"},  // whole words only
      {"Don't stop!", "dont stop"},
      {"Éclair à la crème", "eclair a la creme"},
      {"\xC3\x85ngstr\xC3\xB6m", "angstrom"},  // Ångström
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // ПРИВЕТ
      {"\xCE\x86\xCE\xBB\xCF\x86\xCE\xB1",
       "\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1"},  // Άλφα, tonos removed
      {"line\tone\u2003two", "line one two"},
      {"\xC2\xBD and 3", "\xC2\xBD and 3"},  // ½ is Numeric
      {"!!! ... ???", ""},
      {"", ""},
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},  // 한 becomes its jamo
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_phrase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorril::wake_word
