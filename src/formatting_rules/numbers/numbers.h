// Spoken numbers written as digits, in English, French, German, Italian,
// Spanish, Dutch and Portuguese. The converter finds runs of number words
// (cardinals up to the billions, with each language's own compounding:
// "twenty-one", "quatre-vingt-dix", "soixante et onze", "einundzwanzig",
// "eenentwintig", "ventuno", "veintitrés", "vinte e um"), decimals after the
// language's decimal word, and ordinals in English, French, German, Dutch and
// Italian (Spanish and Portuguese ordinals stay words: segundo, cuarto and
// primero are everyday words), and replaces each run by its digits. Every other character stays in
// place.
//
// Kept as words: a lone article or pronoun that is also a number word (en
// "one" after a determiner such as "the" or "no", fr "un"/"une", de
// "ein"/"eine"..., nl "een", it "un"/"uno"/"una" and the verb form "sei", es
// "un"/"uno"/"una", pt "um"/"uma"), the ordinary words en "first"/"second",
// de "achte"/"achten" and it "primo"/"secondo"/"quarto"/"nono" when they
// stand alone, "million" or "billion"
// without a count ("a million"), a multiplier right after digits ("2
// thousand"), and any number whose value is below the threshold. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorril::formatting::numbers {

enum class Language { En, Fr, De, It, Es, Nl, Pt };

// By exact, case-sensitive code; any other value selects English.
Language language_from_code(std::string_view code);

std::string convert_spoken_numbers(std::string_view text, Language language, double threshold);
// The same on `text` itself; true when a number was converted.
bool convert_spoken_numbers_in_place(std::string& text, Language language, double threshold);

}  // namespace quorril::formatting::numbers
