// Dutch number words. Numbers below a million are one compound word
// (tweeduizenddrieëntwintig), split into these morphemes; "één" with accents
// is the numeral, "een" the article.
#include "formatting_rules/numbers/lexicon.h"

namespace quorril::formatting::numbers {

// Gives the Dutch morphemes their kinds and values. The example tweeduizenddrieëntwintig consists
// of twee (2), duizend (1000), drie (3), ën and twintig (20), which makes 2 × 1000 + 3 + 20 =
// 2023. Dutch puts the unit before the tens and joins them with a conjunction. That is spelled
// "ën" after a final e, as in tweeëntwintig, and "en" otherwise, as in vierentwintig, so both
// spellings need an entry. Both have the value 0 and add nothing to the number.
const LanguageTable& dutch() {
  // Built on the first call and shared by later ones; the language makes this initialisation safe
  // between threads. The designated fields must stay in the order in which LanguageTable declares
  // them, or the code does not compile. Teens are entries of their own even where they could be
  // split: zestien is 16 as a whole, but also reads as zes and tien. Ordinals are spelled out in
  // full with the value and kind of their cardinal, so tweeëntwintigste differs from tweeëntwintig
  // only in its last morpheme, twintigste, still 20.
  static const LanguageTable table{
      .words =
          {
              {"nul", Kind::Zero, 0},
              {"één", Kind::Unit, 1},
              {"een", Kind::Unit, 1, kHoldAlone},
              {"twee", Kind::Unit, 2},
              {"drie", Kind::Unit, 3},
              {"vier", Kind::Unit, 4},
              {"vijf", Kind::Unit, 5},
              {"zes", Kind::Unit, 6},
              {"zeven", Kind::Unit, 7},
              {"acht", Kind::Unit, 8},
              {"negen", Kind::Unit, 9},
              {"tien", Kind::Teen, 10},
              {"elf", Kind::Teen, 11},
              {"twaalf", Kind::Teen, 12},
              {"dertien", Kind::Teen, 13},
              {"veertien", Kind::Teen, 14},
              {"vijftien", Kind::Teen, 15},
              {"zestien", Kind::Teen, 16},
              {"zeventien", Kind::Teen, 17},
              {"achttien", Kind::Teen, 18},
              {"negentien", Kind::Teen, 19},
              {"twintig", Kind::Tens, 20},
              {"dertig", Kind::Tens, 30},
              {"veertig", Kind::Tens, 40},
              {"vijftig", Kind::Tens, 50},
              {"zestig", Kind::Tens, 60},
              {"zeventig", Kind::Tens, 70},
              {"tachtig", Kind::Tens, 80},
              {"negentig", Kind::Tens, 90},
              {"honderd", Kind::Hundred, 100},
              {"duizend", Kind::Mult, 1000},
              {"miljoen", Kind::Mult, 1000000},
              {"miljard", Kind::Mult, 1000000000},
              {"en", Kind::Conj, 0, kCompoundOnly},
              {"ën", Kind::Conj, 0, kCompoundOnly},
              {"komma", Kind::Point, 0},
              // Ordinals.
              {"eerste", Kind::Unit, 1, kOrdinal},
              {"tweede", Kind::Unit, 2, kOrdinal},
              {"derde", Kind::Unit, 3, kOrdinal},
              {"vierde", Kind::Unit, 4, kOrdinal},
              {"vijfde", Kind::Unit, 5, kOrdinal},
              {"zesde", Kind::Unit, 6, kOrdinal},
              {"zevende", Kind::Unit, 7, kOrdinal},
              {"achtste", Kind::Unit, 8, kOrdinal},
              {"negende", Kind::Unit, 9, kOrdinal},
              {"tiende", Kind::Teen, 10, kOrdinal},
              {"elfde", Kind::Teen, 11, kOrdinal},
              {"twaalfde", Kind::Teen, 12, kOrdinal},
              {"dertiende", Kind::Teen, 13, kOrdinal},
              {"veertiende", Kind::Teen, 14, kOrdinal},
              {"vijftiende", Kind::Teen, 15, kOrdinal},
              {"zestiende", Kind::Teen, 16, kOrdinal},
              {"zeventiende", Kind::Teen, 17, kOrdinal},
              {"achttiende", Kind::Teen, 18, kOrdinal},
              {"negentiende", Kind::Teen, 19, kOrdinal},
              {"twintigste", Kind::Tens, 20, kOrdinal},
              {"dertigste", Kind::Tens, 30, kOrdinal},
              {"veertigste", Kind::Tens, 40, kOrdinal},
              {"vijftigste", Kind::Tens, 50, kOrdinal},
              {"zestigste", Kind::Tens, 60, kOrdinal},
              {"zeventigste", Kind::Tens, 70, kOrdinal},
              {"tachtigste", Kind::Tens, 80, kOrdinal},
              {"negentigste", Kind::Tens, 90, kOrdinal},
              {"honderdste", Kind::Hundred, 100, kOrdinal},
              {"duizendste", Kind::Mult, 1000, kOrdinal},
              {"miljoenste", Kind::Mult, 1000000, kOrdinal},
          },
      .compounds = true,
      .conj_in_compound = true,
      .decimal_separator = ',',
      .ordinals = OrdinalStyle::Dutch,
      .ordinal_endings = {""},
  };
  // The table lives until the program ends, so callers may keep the reference.
  return table;
}

}  // namespace quorril::formatting::numbers
