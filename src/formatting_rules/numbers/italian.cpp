// Italian number words. Numbers are one compound word
// (duemilaventitré); the tens drop their final vowel before uno and otto
// (ventuno, trentotto) and cento may before otto and ottanta (centottanta).
#include "formatting_rules/numbers/lexicon.h"

namespace quorril::formatting::numbers {

// Gives the Italian morphemes their kinds and values. The example duemilaventitré consists of due
// (2), mila (1000), venti (20) and tré (3), which makes 2023. The shortened forms are separate
// entries with the value of the full word: ventuno is vent (20) and uno (1), and centottanta is
// cent (100) and ottanta (80). One thousand is mille, while its multiples use mila, so the two
// share a value but carry opposite flags. The accented forms of tre are there for compounds such
// as ventitré; standing alone the word has no accent.
const LanguageTable& italian() {
  // Built once, on the first call, with the fields in the order LanguageTable declares them, as
  // C++ requires. The ordinal entries are stems that need one of ordinal_endings: terz with "o"
  // gives terzo, with "a" terza, both 3. Later ordinals have no entries, since Italian forms them
  // regularly with -esimo, as in ventesimo; ordinal_esimo is the setting for these. A new word
  // that also has an everyday meaning should be compared with un, sei and second, which carry
  // kHoldAlone.
  static const LanguageTable table{
      .words =
          {
              {"zero", Kind::Zero, 0},
              {"uno", Kind::Unit, 1, kHoldAlone},
              {"un", Kind::Unit, 1, kHoldAlone},
              {"una", Kind::Unit, 1, kHoldAlone},
              {"due", Kind::Unit, 2},
              {"tre", Kind::Unit, 3},
              {"tré", Kind::Unit, 3, kCompoundOnly},
              {"trè", Kind::Unit, 3, kCompoundOnly},
              {"quattro", Kind::Unit, 4},
              {"cinque", Kind::Unit, 5},
              {"sei", Kind::Unit, 6, kHoldAlone},
              {"sette", Kind::Unit, 7},
              {"otto", Kind::Unit, 8},
              {"nove", Kind::Unit, 9},
              {"dieci", Kind::Teen, 10},
              {"undici", Kind::Teen, 11},
              {"dodici", Kind::Teen, 12},
              {"tredici", Kind::Teen, 13},
              {"quattordici", Kind::Teen, 14},
              {"quindici", Kind::Teen, 15},
              {"sedici", Kind::Teen, 16},
              {"diciassette", Kind::Teen, 17},
              {"diciotto", Kind::Teen, 18},
              {"diciannove", Kind::Teen, 19},
              {"venti", Kind::Tens, 20},
              {"vent", Kind::Tens, 20, kElided},
              {"trenta", Kind::Tens, 30},
              {"trent", Kind::Tens, 30, kElided},
              {"quaranta", Kind::Tens, 40},
              {"quarant", Kind::Tens, 40, kElided},
              {"cinquanta", Kind::Tens, 50},
              {"cinquant", Kind::Tens, 50, kElided},
              {"sessanta", Kind::Tens, 60},
              {"sessant", Kind::Tens, 60, kElided},
              {"settanta", Kind::Tens, 70},
              {"settant", Kind::Tens, 70, kElided},
              {"ottanta", Kind::Tens, 80},
              {"ottant", Kind::Tens, 80, kElided},
              {"novanta", Kind::Tens, 90},
              {"novant", Kind::Tens, 90, kElided},
              {"cento", Kind::Hundred, 100},
              {"cent", Kind::Hundred, 100, kElided},
              {"mille", Kind::Mult, 1000, kNoCount},
              {"mila", Kind::Mult, 1000, kNeedsCount},
              {"milione", Kind::Mult, 1000000},
              {"milioni", Kind::Mult, 1000000, kNeedsCount},
              {"miliardo", Kind::Mult, 1000000000},
              {"miliardi", Kind::Mult, 1000000000, kNeedsCount},
              {"e", Kind::Conj, 0},
              {"virgola", Kind::Point, 0},
              // The first ten ordinals, followed by -o, -a, -i or -e; primo,
              // secondo, quarto and nono are also ordinary words.
              {"prim", Kind::Unit, 1, kOrdinal | kHoldAlone},
              {"second", Kind::Unit, 2, kOrdinal | kHoldAlone},
              {"terz", Kind::Unit, 3, kOrdinal},
              {"quart", Kind::Unit, 4, kOrdinal | kHoldAlone},
              {"quint", Kind::Unit, 5, kOrdinal},
              {"sest", Kind::Unit, 6, kOrdinal},
              {"settim", Kind::Unit, 7, kOrdinal},
              {"ottav", Kind::Unit, 8, kOrdinal},
              {"non", Kind::Unit, 9, kOrdinal | kHoldAlone},
              {"decim", Kind::Teen, 10, kOrdinal},
          },
      .compounds = true,
      .conj_after_mult = true,
      .decimal_separator = ',',
      .ordinals = OrdinalStyle::Italian,
      .ordinal_endings = {"o", "a", "i", "e"},
      .ordinal_esimo = true,
  };
  // Returns a reference to the one shared table, not a copy.
  return table;
}

}  // namespace quorril::formatting::numbers
