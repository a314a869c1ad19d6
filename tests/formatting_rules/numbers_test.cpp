/*
 * Converts spoken numbers in seven languages and compares the whole sentence, so words that must
 * stay are checked along with those that become digits. Each language has a table passed to one
 * helper, which calls the converter with a language and a threshold. Many rows pair a number with
 * a word of the same spelling that is an article, a verb or part of a longer word. The last tests
 * cover the threshold and the choice of language from a code.
 */
#include "formatting_rules/numbers/numbers.h"

#include <gtest/gtest.h>

namespace quorril::formatting::numbers {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// The default threshold of 0 holds nothing back, zero included, so the tables show the language
// rules alone. A failure prints the input, which identifies the row.
void check(Language lang, std::initializer_list<Case> cases, double threshold = 0.0) {
  for (const auto& c : cases)
    EXPECT_EQ(convert_spoken_numbers(c.in, lang, threshold), c.out) << c.in;
}

// "one" becomes a digit only with number words around it: "one or two" converts, "one of them"
// does not. An "and" with no number after it is given back, as in "100 and counting". Scales add
// up: three million plus 400 times 1000 is 3400000, and nineteen times a hundred is 1900. "first"
// and "second" stay words on their own, but "twenty-second" is 22nd. A scale word after digits, as
// in "2 million", is left alone.
TEST(SpokenNumbers, English) {
  check(Language::En,
        {
            {"I have twenty-one apples.", "I have 21 apples."},
            {"one hundred and five people", "105 people"},
            {"two thousand and twenty three", "2023"},
            {"nineteen hundred", "1900"},
            {"three million four hundred thousand", "3400000"},
            {"one two three", "1 2 3"},
            {"one hundred and counting", "100 and counting"},
            {"the one I like and no one else", "the one I like and no one else"},
            {"one of them", "one of them"},
            {"one or two", "1 or 2"},
            {"the twenty-first century, the third time", "the 21st century, the 3rd time"},
            {"at first, wait a second", "at first, wait a second"},
            {"twenty-second and one hundredth", "22nd and 100th"},
            {"three point one four", "3.14"},
            {"zero point five", "0.5"},
            {"Twenty-something", "20-something"},
            {"millions of people, hundreds", "millions of people, hundreds"},
            {"tone often", "tone often"},
            {"a million thanks, a thousand", "a million thanks, a 1000"},
            {"2 million and 3 hundred", "2 million and 3 hundred"},
            {"2 hundred thousand", "2 hundred thousand"},
        });
}

// Tens can be built from parts: 4 times 20 plus 10 plus 9 gives 99, and 60 plus 11 gives 71, with
// or without hyphens. An ordinal's ending follows gender and number, hence 1er, 1re and 2es. "un"
// and "une" before a noun stay articles, yet "un" counts in "un million". Decimals take a comma.
TEST(SpokenNumbers, French) {
  check(Language::Fr,
        {
            {"quatre-vingt-dix-neuf euros", "99 euros"},
            {"soixante et onze, soixante-et-onze", "71, 71"},
            {"quatre-vingts et quatre vingt un", "80 et 81"},
            {"dix-sept et dix sept", "17 et 17"},
            {"un chat et une souris", "un chat et une souris"},
            {"un million deux cent mille", "1200000"},
            {"deux cents", "200"},
            {"septante-cinq, nonante", "75, 90"},
            {"le premier et la première, le vingt et unième", "le 1er et la 1re, le 21e"},
            {"les deuxièmes", "les 2es"},
            {"trois virgule quatorze", "3,14"},
            {"Zéro", "0"},
        });
}

// Numbers are taken apart inside a single word, with units before tens: 2 times 100 plus 4 plus 30
// gives 234. "achten" is also a verb and stays, as does "elfen", which merely begins with a
// number. An ordinal is written with a full stop.
TEST(SpokenNumbers, German) {
  check(Language::De, {
                          {"Ich habe einundzwanzig Äpfel", "Ich habe 21 Äpfel"},
                          {"zweihundertvierunddreißig", "234"},
                          {"eine Million zweihunderttausend", "1200000"},
                          {"ein Hund und eine Katze", "ein Hund und eine Katze"},
                          {"eins, zwei, drei", "1, 2, 3"},
                          {"der dritte Tag, am einundzwanzigsten", "der 3. Tag, am 21."},
                          {"wir achten darauf", "wir achten darauf"},
                          {"drei Komma fünf", "3,5"},
                          {"Millionen Menschen", "Millionen Menschen"},
                          {"und elfen", "und elfen"},
                      });
}

// The accents decide between "één", the number, and "een", the article, although "een" still
// counts as one before "miljoen". Compounds split as in 2 times 1000 plus 3 plus 20 for 2023.
TEST(SpokenNumbers, Dutch) {
  check(Language::Nl, {
                          {"eenentwintig en tweeëntwintig", "21 en 22"},
                          {"een boek en één boek", "een boek en 1 boek"},
                          {"tweeduizenddrieëntwintig", "2023"},
                          {"een miljoen", "1000000"},
                          {"de eerste en de eenentwintigste", "de 1e en de 21e"},
                      });
}

// Tens lose their final vowel before "uno" and "otto", so "ventuno" is 21, but the bare stem
// "vent" is no number. "sei" also means "you are" and stays in "tu sei qui", while "sei mila" is
// 6000. Ordinals take º or ª by gender; "primo", "secondo" and "quarto" stay words here because
// they have other common uses.
TEST(SpokenNumbers, Italian) {
  check(Language::It, {
                          {"ventuno e ventotto", "21 e 28"},
                          {"ventitré anni, ventitre", "23 anni, 23"},
                          {"centottanta", "180"},
                          {"duemilaventitré", "2023"},
                          {"un milione e duecentomila", "1200000"},
                          {"uno studente, tu sei qui, sei mila", "uno studente, tu sei qui, 6000"},
                          {"mille e una notte", "1001 notte"},
                          {"vent", "vent"},
                          {"il terzo, la ventitreesima, i centesimi", "il 3º, la 23ª, i 100º"},
                          {"il sedicesimo secolo, il sesto", "il 16º secolo, il 6º"},
                          {"mio primo, secondo me, un quarto", "mio primo, secondo me, un quarto"},
                      });
}

TEST(SpokenNumbers, SpanishAndPortuguese) {
  // Scales multiply as well as add: 2 times 1000 times a million is 2000000000. Both "coma" and
  // "punto" between numbers give a decimal comma, but "punto" without numbers beside it stays.
  check(Language::Es, {
                          {"veintitrés y treinta y uno", "23 y 31"},
                          {"un perro y uno más", "un perro y uno más"},
                          {"doscientas cincuenta", "250"},
                          {"dos mil millones", "2000000000"},
                          {"tres coma cinco, tres punto uno cuatro", "3,5, 3,14"},
                          {"el punto es", "el punto es"},
                      });
  // "e" joins parts only while the next one fits the number being built. After "vinte e um" the
  // units are taken, so "dois" starts a new number and the "e" between them stays in the text.
  check(Language::Pt, {
                          {"vinte e um e dois e três", "21 e 2 e 3"},
                          {"cento e um", "101"},
                          {"um gato e uma casa", "um gato e uma casa"},
                          {"um milhão", "1000000"},
                          {"duas mil e quinhentas", "2500"},
                      });
}

// The value of the finished number is compared, not its separate words. At 10, five and zero stay
// and twenty converts; at 0, a zero equals the threshold and still converts.
TEST(SpokenNumbers, ThresholdHoldsBackSmallNumbers) {
  check(Language::En, {{"five cats and twenty dogs", "five cats and 20 dogs"}, {"zero", "zero"}},
        10.0);
  check(Language::En, {{"zero and three", "0 and 3"}}, 0.0);
}

// Only the exact lower-case code selects a language; other case or a region suffix falls back to
// English instead of failing.
TEST(SpokenNumbers, LanguageCodes) {
  EXPECT_EQ(language_from_code("fr"), Language::Fr);
  EXPECT_EQ(language_from_code("pt"), Language::Pt);
  EXPECT_EQ(language_from_code("FR"), Language::En);
  EXPECT_EQ(language_from_code("fr-FR"), Language::En);
}

}  // namespace
}  // namespace quorril::formatting::numbers
