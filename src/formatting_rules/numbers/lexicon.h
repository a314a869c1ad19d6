// The per-language data of the spoken-number converter: the number words
// (morphemes, since German, Dutch and Italian write numbers as one compound
// word) and the few rules in which the languages differ.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorril::formatting::numbers {

enum class Kind : uint8_t {
  Zero,      // only on its own
  Unit,      // 1-9
  Teen,      // 10-19
  Tens,      // 20, 30, ... 90
  TensUnit,  // a whole 21-99 in one word (es veintitrés)
  Hundred,   // the multiplier 100 (hundred, cent, hundert, cento, honderd)
  Hundreds,  // a whole 100-900 in one word (es doscientos, pt quinhentos)
  Mult,      // 1000, 10^6, 10^9
  Conj,      // "and" inside a number
  Point,     // the decimal word
};

enum Flag : uint16_t {
  kHoldAlone = 1 << 0,     // stays a word when it is the whole number
  kOrdinal = 1 << 1,       // ends the number as an ordinal
  kNeedsCount = 1 << 2,    // a plural multiplier: needs a count before it
  kElided = 1 << 3,        // it vent/cent: only before a word starting with a vowel
  kNoCount = 1 << 4,       // it mille: takes no count
  kCompoundOnly = 1 << 5,  // only inside a compound word
  kFeminine = 1 << 6,      // fr première: 1re
};

struct Morpheme {
  std::string_view form;  // lower case, NFC
  Kind kind;
  int64_t value;
  uint16_t flags = 0;
};

enum class OrdinalStyle : uint8_t { None, English, French, German, Dutch, Italian };

struct LanguageTable {
  std::vector<Morpheme> words;
  bool compounds = false;           // split words into morphemes
  bool conj_after_tens = false;     // fr et, es y, pt e
  bool conj_after_hundred = false;  // en and, pt e
  bool conj_after_mult = false;     // en and, it e, pt e
  bool conj_in_compound = false;    // de und, nl en: unit + conj + tens
  bool vigesimal = false;           // fr quatre-vingt, soixante-dix, dix-sept
  bool hundred_after_tens = false;  // en nineteen hundred
  bool thousand_million = false;    // es mil millones, pt mil milhões
  char decimal_separator = ',';
  OrdinalStyle ordinals = OrdinalStyle::None;
  std::vector<std::string_view> ordinal_endings = {};  // inflections after an ordinal stem
  // it: an ordinal is the cardinal without its last vowel and "esimo"
  // (ventitreesimo, undicesimo), with the endings -o, -a, -i, -e.
  bool ordinal_esimo = false;
  // en "one": a determiner before it (or "of"/"another" after it) makes it
  // the pronoun.
  std::vector<std::string_view> pronoun_before = {};
  std::vector<std::string_view> pronoun_after = {};
};

const LanguageTable& english();
const LanguageTable& french();
const LanguageTable& german();
const LanguageTable& italian();
const LanguageTable& spanish();
const LanguageTable& dutch();
const LanguageTable& portuguese();

}  // namespace quorril::formatting::numbers
