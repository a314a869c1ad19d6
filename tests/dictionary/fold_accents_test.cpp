/*
 * Checks that accent folding turns the French accented letters and ligatures into plain ASCII,
 * where one character may become two, and that characters outside that set come back unchanged,
 * emoji included, for whole strings and for single code points.
 */
#include "dictionary/helpers.h"

#include <gtest/gtest.h>

namespace quorril::dictionary {
namespace {

TEST(FoldAccents, FoldsTheFrenchLettersAndCopiesEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Àâä Æ ç", "Aaa Ae c"},
      {"ÈÉÊË èéêë", "EEEE eeee"},
      {"Îï Ôö Ùûü Ÿÿ", "Ii Oo Uuu Yy"},
      {"Œuvre cœur", "Oeuvre coeur"},
      {"mañana á ó ß", "mañana á ó ß"},  // not in the French set: unchanged
      {"café 😀", "cafe 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_accents(c.in), c.out) << c.in;
}

TEST(FoldAccents, OneCharacter) {
  EXPECT_EQ(fold_accent_char(U'Œ'), "Oe");
  EXPECT_EQ(fold_accent_char(U'ç'), "c");
  EXPECT_EQ(fold_accent_char(U'ñ'), "ñ");
  EXPECT_EQ(fold_accent_char(U'x'), "x");
  EXPECT_EQ(fold_accent_char(U'😀'), "😀");
}

}  // namespace
}  // namespace quorril::dictionary
