/*
 * Turns runs of number words into digits in one left-to-right pass over the text. convert_into
 * cuts the text into runs of letters, analyse breaks a run into morphemes of the language's table,
 * and parse_at feeds them to accept, the grammar, and keeps the longest prefix that stands as a
 * number. convert_into then looks for decimals, applies the rules that keep words as words and the
 * threshold, and copies the bytes between replacements unchanged. Parsing state is local to a
 * call; the language indexes are built once and only read afterwards.
 */
#include "formatting_rules/numbers/numbers.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "dictionary/unicode.h"
#include "formatting_rules/numbers/lexicon.h"

namespace quorril::formatting::numbers {
namespace {

constexpr int64_t kMaxValue = 1'000'000'000'000'000;  // 10^15: beyond it the run ends

// A language's words indexed by form, with the longest form for the
// compound splitter.
struct Index {
  const LanguageTable* table;
  // A multimap because one form may carry several morphemes, such as a cardinal and an ordinal.
  // Keys and pointers refer to the table's own words, so the table must outlive the index and its
  // vector must not change once indexed.
  std::unordered_multimap<std::string_view, const Morpheme*> by_form;
  size_t longest = 0;

  explicit Index(const LanguageTable& t) : table(&t) {
    for (const auto& m : t.words) {
      by_form.emplace(m.form, &m);
      longest = std::max(longest, m.form.size());
    }
  }
};

// The first call builds the indexes of all the languages. C++ runs the initialisation of function
// statics once even when threads race to it.
const Index& index_for(Language language) {
  static const Index en(english()), fr(french()), de(german()), it(italian()), es(spanish()),
      nl(dutch()), pt(portuguese());
  switch (language) {
    case Language::En:
      return en;
    case Language::Fr:
      return fr;
    case Language::De:
      return de;
    case Language::It:
      return it;
    case Language::Es:
      return es;
    case Language::Nl:
      return nl;
    case Language::Pt:
      return pt;
  }
  return en;
}

// A run of letters in the text: the unit the converter reads.
struct Word {
  size_t begin = 0, end = 0;           // bytes in the text
  // May differ in byte length from the source run, so begin and end index the original text, not
  // this string.
  std::string lower;                   // lower case, NFC
  std::vector<const Morpheme*> parts;  // empty: not a number word
  std::string ordinal_ending;          // the inflection stripped from an ordinal
  bool esimo = false;                  // it: a cardinal made ordinal by -esimo
};

// Combining marks count as letters so that a decomposed accent (e followed by U+0301) does not cut
// a word in two; normalise composes it later. In the ASCII branch, OR with 0x20 folds upper case
// onto lower case.
bool is_letter(int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return u_charType(c) != U_DECIMAL_DIGIT_NUMBER;
  auto t = u_charType(c);
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK;
}

std::string normalise(std::string_view s) {
  std::string lower = text::to_lower(s);
  bool ascii = std::all_of(lower.begin(), lower.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII is already in NFC, so the common case skips ICU. If ICU fails, the lower-case form
  // is used as it is and may simply not be found in the table.
  if (ascii) return lower;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return lower;
  auto u = icu::UnicodeString::fromUTF8(lower);
  icu::UnicodeString out = nfc->normalize(u, status);
  if (U_FAILURE(status)) return lower;
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Splits `s` into morphemes, preferring longer ones first. In ordinal mode
// the last morpheme must be an ordinal stem and no other may be.
bool split(const Index& idx, std::string_view s, bool ordinal, std::vector<const Morpheme*>& out) {
  // All input consumed: a success only if something was matched, so an empty string is no number.
  if (s.empty()) return !out.empty();
  size_t max = std::min(idx.longest, s.size());
  for (size_t len = max; len > 0; --len) {
    auto range = idx.by_form.equal_range(s.substr(0, len));
    for (auto it = range.first; it != range.second; ++it) {
      const Morpheme* m = it->second;
      bool is_last = len == s.size();
      bool is_ord = (m->flags & kOrdinal) != 0;
      // In cardinal mode this skips ordinal morphemes everywhere. In ordinal mode it demands one
      // at the very end and skips them before that.
      if (is_ord != (ordinal && is_last)) continue;
      out.push_back(m);
      if (split(idx, s.substr(len), ordinal, out)) return true;
      // Backtracks: the rest could not be split after this morpheme, so a sibling with the same
      // form or a shorter prefix is tried, with `out` as it was on entry.
      out.pop_back();
    }
  }
  return false;
}

bool parses_alone(const LanguageTable& t, const Word& w);

// Tries the readings in order: plain cardinal, Italian -esimo, then ordinal stem plus inflection.
// The first that fits wins, and w.parts stays empty if none does, which is how the later steps
// recognise an ordinary word.
void analyse(const Index& idx, Word& w) {
  const auto& t = *idx.table;
  std::string_view s = w.lower;
  auto whole = [&](bool ordinal, std::string_view form) -> bool {
    w.parts.clear();
    if (t.compounds) return split(idx, form, ordinal, w.parts);
    auto range = idx.by_form.equal_range(form);
    for (auto it = range.first; it != range.second; ++it) {
      if (((it->second->flags & kOrdinal) != 0) == ordinal) {
        w.parts.push_back(it->second);
        return true;
      }
    }
    return false;
  };
  if (whole(false, s)) return;
  if (t.ordinal_esimo && s.size() > 5 && s.substr(s.size() - 5, 4) == "esim") {
    char ending = s.back();
    if (ending == 'o' || ending == 'a' || ending == 'i' || ending == 'e') {
      std::string stem(s.substr(0, s.size() - 5));
      // The cardinal lost its last vowel (undic-i, cent-o) or kept it (tre);
      // "-millesimo" after a count is the ordinal of "-mila".
      std::vector<std::string> candidates;
      // The bare stem comes first: ventitreesimo gives ventitre, undicesimo gives undic and then
      // undici. A candidate must also pass the grammar, since centesimo leaves cent, an elided
      // form that accept refuses at the end of a word, before cento is reached.
      for (const char* vowel : {"", "o", "e", "i", "a"}) candidates.push_back(stem + vowel);
      // duemillesimo leaves duemill. The candidate duemille fails because mille takes no count, so
      // duemila is what gives 2000.
      if (stem.size() > 4 && stem.ends_with("mill"))
        candidates.push_back(stem.substr(0, stem.size() - 4) + "mila");
      for (const auto& candidate : candidates) {
        if (whole(false, candidate) && parses_alone(t, w)) {
          w.esimo = true;
          w.ordinal_ending = std::string(1, ending);
          return;
        }
      }
    }
  }
  if (t.ordinals != OrdinalStyle::None) {
    for (auto ending : t.ordinal_endings) {
      // The ending must leave at least one byte of stem.
      if (s.size() <= ending.size() || s.substr(s.size() - ending.size()) != ending) continue;
      if (whole(true, s.substr(0, s.size() - ending.size()))) {
        w.ordinal_ending = std::string(ending);
        return;
      }
    }
  }
  // The last -esimo candidate may have split without passing the grammar, leaving its morphemes
  // here; uncleared, the word would be taken for a number.
  w.parts.clear();
}

// The grammar of one number, fed morpheme by morpheme.
struct State {
  // `total` holds the groups already closed by a multiplier, `group` the part still being built.
  // "two hundred three thousand five" takes group through 2, 200 and 203, moves 203000 into total,
  // then sets group to 5, giving 203005.
  int64_t total = 0, group = 0;
  // Multipliers must shrink from left to right; the maximum as a start value lets the first one
  // through. The count is kept for the "mil millones" case, which has to rescale it.
  int64_t last_mult = INT64_MAX, last_mult_count = 0;
  Kind last = Kind::Zero;
  int64_t last_value = 0;
  int count = 0;
  bool pending_conj = false;
  Kind before_conj = Kind::Zero;
  bool ended = false, ordinal = false, feminine = false;

  int64_t value() const { return total + group; }
};

// Checks whether morpheme k of the word may follow what st has read, and adds it. After a false
// result st may be half changed, by this or an earlier morpheme of the word, so callers must work
// on a state they can throw away.
bool accept(const LanguageTable& t, State& st, const Word& w, size_t k) {
  const Morpheme& m = *w.parts[k];
  const bool in_compound = w.parts.size() > 1;
  if (st.ended) return false;
  if ((m.flags & kCompoundOnly) && !in_compound) return false;
  if (m.flags & kElided) {
    // vent, trent, cent...: only before uno, otto or ottanta in the same word
    if (k + 1 >= w.parts.size() || w.parts[k + 1]->form.empty() ||
        (w.parts[k + 1]->form[0] != 'o' && w.parts[k + 1]->form[0] != 'u'))
      return false;
  }
  const bool after_conj = st.pending_conj;
  int64_t& g = st.group;
  switch (m.kind) {
    // The decimal word ends the number here; convert_into picks it up as the link to the decimals.
    case Kind::Point:
      return false;
    case Kind::Zero:
      if (st.count > 0) return false;
      st.ended = true;
      break;
    case Kind::Conj: {
      if (st.count == 0 || st.pending_conj) return false;
      bool ok;
      if (t.conj_in_compound) {
        // The conjunction must sit inside the word between a unit and a tens morpheme, so a
        // free-standing "und" or "en" between words never joins numbers.
        ok = k > 0 && k + 1 < w.parts.size() && st.last == Kind::Unit &&
             w.parts[k + 1]->kind == Kind::Tens;
      } else {
        ok = (st.last == Kind::Tens && t.conj_after_tens) ||
             ((st.last == Kind::Hundred || st.last == Kind::Hundreds) && t.conj_after_hundred) ||
             (st.last == Kind::Mult && t.conj_after_mult);
      }
      if (!ok) return false;
      // `last` is left alone, so the next morpheme is judged against the one before the
      // conjunction; pending_conj tells it that a conjunction stood between.
      st.pending_conj = true;
      st.before_conj = st.last;
      ++st.count;
      return true;
    }
    case Kind::Unit: {
      int64_t u = m.value;
      if (st.count == 0) {
        g = u;
      } else if (st.last == Kind::Tens && g % 10 == 0) {
        if (after_conj && t.vigesimal && u != 1) return false;  // vingt et un only
        g += u;
      } else if ((st.last == Kind::Hundred || st.last == Kind::Hundreds) && g % 100 == 0) {
        g += u;
      } else if (st.last == Kind::Mult && g == 0) {
        g = u;
      } else if (st.last == Kind::Teen && t.vigesimal && !after_conj && u >= 7 &&
                 (g % 100 == 10 || g % 100 == 70 || g % 100 == 90)) {
        g += u;  // dix-sept, soixante-dix-huit
      } else {
        return false;
      }
      break;
    }
    case Kind::Teen: {
      int64_t v = m.value;
      if (st.count == 0) {
        g = v;
      } else if ((st.last == Kind::Hundred || st.last == Kind::Hundreds) && g % 100 == 0) {
        g += v;
      } else if (st.last == Kind::Mult && g == 0) {
        // The teens fill the gaps after 60 and 80. After "et" only eleven is accepted, so soixante
        // et onze is 71.
        g = v;
      } else if (st.last == Kind::Tens && t.vigesimal && (g % 100 == 60 || g % 100 == 80) &&
                 (!after_conj || v == 11)) {
        g += v;  // soixante-dix, quatre-vingt-onze, soixante et onze
      } else {
        return false;
      }
      break;
    }
    case Kind::Tens: {
      int64_t v = m.value;
      if (st.count == 0) {
        g = v;
      } else if ((st.last == Kind::Hundred || st.last == Kind::Hundreds) && g % 100 == 0) {
        g += v;
      } else if (st.last == Kind::Mult && g == 0) {
        g = v;
      } else if (st.last == Kind::Unit && after_conj && t.conj_in_compound) {
        g += v;  // einundzwanzig, eenentwintig
      } else if (st.last == Kind::Unit && t.vigesimal && !after_conj && st.last_value == 4 &&
                 v == 20 && g % 100 == 4) {
        g += 76;  // quatre-vingt(s)
      } else {
        return false;
      }
      break;
    }
    case Kind::TensUnit: {
      if (st.count == 0) {
        g = m.value;
      } else if ((st.last == Kind::Hundred || st.last == Kind::Hundreds) && g % 100 == 0) {
        g += m.value;
      } else if (st.last == Kind::Mult && g == 0) {
        g = m.value;
      } else {
        return false;
      }
      break;
    }
    case Kind::Hundred: {
      // A conjunction may lead into a hundred only straight after a multiplier, as in a thousand
      // and a hundred, never after a tens or hundreds word.
      if (after_conj && st.before_conj != Kind::Mult) return false;
      if (st.count == 0 || (st.last == Kind::Mult && g == 0)) {
        if (m.flags & kNeedsCount) return false;
        g = 100;
      } else if (st.last == Kind::Unit && g > 0 && g < 10) {
        g *= 100;
      } else if (t.hundred_after_tens && g >= 10 && g < 100 &&
                 (st.last == Kind::Unit || st.last == Kind::Teen || st.last == Kind::Tens)) {
        g *= 100;  // nineteen hundred
      } else {
        return false;
      }
      break;
    }
    case Kind::Hundreds: {
      if (after_conj && st.before_conj != Kind::Mult) return false;
      if (st.count == 0 || (st.last == Kind::Mult && g == 0)) {
        g = m.value;
      } else {
        return false;
      }
      break;
    }
    case Kind::Mult: {
      // No multiplier may follow a conjunction directly; a count has to come first.
      if (after_conj) return false;
      int64_t M = m.value;
      if (M >= st.last_mult) {
        // es "mil millones", pt "mil milhões": a thousand millions
        if (t.thousand_million && M == 1'000'000 && st.last == Kind::Mult && st.last_mult == 1000 &&
            g == 0) {
          // "dos mil millones" has already added 2 * 1000 to total. Adding 2 * (10^9 - 1000) turns
          // that into 2 * 10^9, and last_mult moves up to 10^9 so that smaller multipliers may
          // still follow.
          st.total += st.last_mult_count * (1'000'000'000 - 1000);
          st.last_mult = 1'000'000'000;
          break;
        }
        return false;
      }
      if (g == 0) {
        // "thousand" alone is 1000; "million" alone ("a million") stays a word
        if (st.count > 0 || (m.flags & kNeedsCount) || (M >= 1'000'000 && !(m.flags & kOrdinal)))
          return false;
        g = 1;
      } else if (m.flags & kNoCount) {
        return false;  // it "due mille": the plural is mila
      }
      // The division comes first so that g * M cannot overflow; the product is then at most 10^15,
      // and the sum with total also fits in 64 bits.
      if (g > kMaxValue / M || st.total + g * M >= kMaxValue) return false;
      st.total += g * M;
      st.last_mult_count = g;
      g = 0;
      st.last_mult = M;
      break;
    }
  }
  st.pending_conj = false;
  // A one-word 21-99 is recorded as ending in its unit: after veintitrés, last is Unit and
  // last_value is 3, so no second unit can attach.
  st.last = m.kind == Kind::TensUnit ? Kind::Unit : m.kind;
  st.last_value = m.kind == Kind::TensUnit ? m.value % 10 : m.value;
  ++st.count;
  if (m.flags & kOrdinal) {
    st.ended = true;
    st.ordinal = true;
    st.feminine = (m.flags & kFeminine) != 0;
  }
  return true;
}

// Whether the morphemes of one word make a number, on their own or after a
// count (milionesimo in "un milionesimo").
bool parses_alone(const LanguageTable& t, const Word& w) {
  for (bool after_count : {false, true}) {
    State st;
    if (after_count) {
      // Pretends that "two" has just been read, so that a multiplier that refuses to stand alone
      // can still prove itself.
      st.group = 2;
      st.count = 1;
      st.last = Kind::Unit;
      st.last_value = 2;
    }
    bool ok = true;
    for (size_t k = 0; k < w.parts.size() && ok; ++k) ok = accept(t, st, w, k);
    if (ok && !st.pending_conj) return true;
  }
  return false;
}

// Whether the bytes between two words let a number go on: a hyphen, or
// spaces and tabs.
bool joins(std::string_view between) {
  // Commas, line breaks and a hyphen with spaces around it all end the run.
  if (between == "-") return true;
  if (between.empty()) return false;
  return std::all_of(between.begin(), between.end(), [](char c) { return c == ' ' || c == '\t'; });
}

struct Parsed {
  size_t end_word = 0;  // one past the last word of the number
  State state;
};

// The longest number that starts at word `i`.
std::optional<Parsed> parse_at(const LanguageTable& t, const std::vector<Word>& words,
                               std::string_view text, size_t i) {
  State st;
  // The last point at which the words read so far made a full number. In "two hundred and then"
  // the run reaches "and", but the result stays at "hundred", so "and" remains in the text.
  std::optional<Parsed> committed;
  for (size_t j = i; j < words.size(); ++j) {
    if (j > i && !joins(text.substr(words[j - 1].end, words[j].begin - words[j - 1].end))) break;
    const Word& w = words[j];
    if (w.parts.empty()) break;
    // A word counts whole or not at all: its morphemes go into a copy, which replaces st only when
    // each was accepted.
    State trial = st;
    bool ok = true;
    for (size_t k = 0; k < w.parts.size() && ok; ++k) ok = accept(t, trial, w, k);
    if (!ok) break;
    if (w.esimo) {
      trial.ended = trial.ordinal = true;
      trial.feminine = w.ordinal_ending == "a" || w.ordinal_ending == "e";
    }
    st = trial;
    if (!st.pending_conj) committed = Parsed{j + 1, st};
    if (st.ended) break;
  }
  return committed;
}

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string ordinal_text(const LanguageTable& t, const State& st, const std::string& ending) {
  int64_t v = st.value();
  switch (t.ordinals) {
    case OrdinalStyle::English: {
      const char* suffix = "th";
      // 11, 12 and 13 keep "th" in every hundred: 111th, but 121st.
      if (v % 100 < 11 || v % 100 > 13) {
        if (v % 10 == 1)
          suffix = "st";
        else if (v % 10 == 2)
          suffix = "nd";
        else if (v % 10 == 3)
          suffix = "rd";
      }
      return fmt::format("{}{}", v, suffix);
    }
    case OrdinalStyle::French:
      // Only 1 distinguishes gender. The inflection that analyse stripped is put back after the
      // suffix.
      if (v == 1) return fmt::format("1{}{}", st.feminine ? "re" : "er", ending);
      return fmt::format("{}e{}", v, ending);
    case OrdinalStyle::German:
      return fmt::format("{}.", v);
    case OrdinalStyle::Dutch:
      return fmt::format("{}e", v);
    case OrdinalStyle::Italian: {
      bool feminine = st.feminine || ending == "a" || ending == "e";
      return fmt::format("{}{}", v, feminine ? "ª" : "º");
    }
    case OrdinalStyle::None:
      break;
  }
  return std::to_string(v);
}

}  // namespace

Language language_from_code(std::string_view code) {
  if (code == "fr") return Language::Fr;
  if (code == "de") return Language::De;
  if (code == "it") return Language::It;
  if (code == "es") return Language::Es;
  if (code == "nl") return Language::Nl;
  if (code == "pt") return Language::Pt;
  return Language::En;
}

namespace {

// The text with its numbers converted written to `out`; false (and `out`
// untouched) when there is none to convert.
bool convert_into(std::string_view text, Language language, double threshold, std::string& out) {
  const Index& idx = index_for(language);
  const LanguageTable& t = *idx.table;

  std::vector<Word> words;
  words.reserve(text.size() / 4);
  // Hyphens and apostrophes are not letters, so "twenty-one" yields two words that parse_at joins
  // again. The inner loop looks ahead with j, so the character that ends a word is not swallowed.
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    if (!is_letter(text::next_char(text, i))) continue;
    size_t end = i;
    while (end < text.size()) {
      size_t j = end;
      if (!is_letter(text::next_char(text, j))) break;
      end = j;
    }
    Word w;
    w.begin = at;
    w.end = end;
    w.lower = normalise(text.substr(at, end - at));
    analyse(idx, w);
    words.push_back(std::move(w));
    i = end;
  }

  // End of the source bytes already written to `out`. A word never ends at 0, so 0 also means that
  // nothing has been converted yet.
  size_t copied = 0;
  for (size_t i = 0; i < words.size();) {
    auto parsed = words[i].parts.empty() ? std::nullopt : parse_at(t, words, text, i);
    if (!parsed) {
      ++i;
      continue;
    }
    const State& st = parsed->state;
    size_t end_word = parsed->end_word;
    // "2 thousand": a multiplier right after digits belongs to them; leave it.
    auto first_kind = words[i].parts[0]->kind;
    if (first_kind == Kind::Hundred || first_kind == Kind::Mult) {
      size_t b = words[i].begin;
      while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
      if (b > 0 && text[b - 1] >= '0' && text[b - 1] <= '9') {
        // Steps over the whole run, so that in "2 thousand five" the "five" is not converted
        // separately.
        i = end_word;
        continue;
      }
    }
    // A lone article or pronoun that is also a number word stays a word.
    bool alone = end_word == i + 1 && words[i].parts.size() == 1;
    bool held = alone && !words[i].esimo && (words[i].parts[0]->flags & kHoldAlone);
    if (alone && !held && language == Language::En && words[i].lower == "one") {
      bool before = i > 0 &&
                    joins(text.substr(words[i - 1].end, words[i].begin - words[i - 1].end)) &&
                    contains(t.pronoun_before, words[i - 1].lower);
      bool after = i + 1 < words.size() && contains(t.pronoun_after, words[i + 1].lower);
      held = before || after;
    }
    // Decimals: the number, the decimal word, then digits one by one or one
    // number.
    std::string decimals;
    if (!st.ordinal && end_word + 1 < words.size() && words[end_word].parts.size() == 1 &&
        words[end_word].parts[0]->kind == Kind::Point &&
        joins(text.substr(words[end_word - 1].end,
                          words[end_word].begin - words[end_word - 1].end)) &&
        joins(text.substr(words[end_word].end, words[end_word + 1].begin - words[end_word].end))) {
      size_t j = end_word + 1;
      auto first = parse_at(t, words, text, j);
      if (first && !first->state.ordinal) {
        // A single digit starts digit-by-digit reading, collected as text so that zeros survive:
        // "three point zero five" gives "05". A larger number is taken whole: "three point
        // fourteen" gives "14".
        if (first->state.value() < 10 && first->end_word == j + 1) {
          while (j < words.size()) {
            if (j > end_word + 1 &&
                !joins(text.substr(words[j - 1].end, words[j].begin - words[j - 1].end)))
              break;
            auto digit = parse_at(t, words, text, j);
            if (!digit || digit->state.ordinal || digit->end_word != j + 1 ||
                digit->state.value() >= 10)
              break;
            decimals += std::to_string(digit->state.value());
            ++j;
          }
        } else {
          decimals = std::to_string(first->state.value());
          j = first->end_word;
        }
        end_word = j;
        // With decimals after it, even a word that is otherwise kept is plainly a number: "one
        // point five" becomes 1.5.
        held = false;
      }
    }
    // Exact, because values of this size lie well below 2^53.
    double value = static_cast<double>(st.value());
    if (!decimals.empty()) value = std::stod(std::to_string(st.value()) + "." + decimals);
    if (held || value < threshold) {
      // Skips the decimals too. With a threshold of 10, "three point fourteen" is 3.14 and stays;
      // moving on by one word would later turn "fourteen" into 14.
      i = end_word;
      continue;
    }
    std::string digits;
    if (st.ordinal) {
      digits = ordinal_text(t, st, words[end_word - 1].ordinal_ending);
    } else {
      digits = std::to_string(st.value());
      if (!decimals.empty()) {
        digits += t.decimal_separator;
        digits += decimals;
      }
    }
    if (copied == 0) out.reserve(text.size());
    out.append(text.substr(copied, words[i].begin - copied));
    out += digits;
    // The bytes after the last number word, spaces and punctuation included, are copied with the
    // next replacement or at the end.
    copied = words[end_word - 1].end;
    i = end_word;
  }
  if (copied == 0) return false;
  out.append(text.substr(copied));
  return true;
}

}  // namespace

std::string convert_spoken_numbers(std::string_view text, Language language, double threshold) {
  std::string out;
  if (!convert_into(text, language, threshold, out)) return std::string(text);
  return out;
}

bool convert_spoken_numbers_in_place(std::string& text, Language language, double threshold) {
  std::string out;
  if (!convert_into(text, language, threshold, out)) return false;
  // The words hold offsets into `text`, so the result is built apart and swapped in only once the
  // conversion is finished.
  text.swap(out);
  return true;
}

}  // namespace quorril::formatting::numbers
