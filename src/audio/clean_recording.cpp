/*
 * Cuts a transcript into words, drops hesitation sounds when asked, shortens stutters and joins
 * what is left. The text is decoded to code points once per call, and each word keeps its own
 * bytes with offsets into them. Filtering runs before repetitions are counted, so words that
 * become neighbours once a hesitation is gone form one run. Comparisons use lower-cased copies,
 * while the output keeps the spelling of the input.
 */
#include "audio/clean_recording.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <string>
#include <vector>

namespace quorril::audio {
namespace {

constexpr std::array<std::string_view, 17> kHesitations = {
    "hm",  "uh",  "um",  "ah",  "mm",  "mh",  "eh",   "ha",    "euh",
    "hmm", "mmm", "uhm", "umm", "uhh", "ehh", "uhhh", "mm-hmm"};

// Code points of a UTF-8 text with their byte offsets; invalid bytes become
// U+FFFD (not a letter, not white space).
struct CodePoint {
  UChar32 c;
  int32_t begin;
  int32_t end;
};

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c < 0) c = 0xFFFD;
    out.push_back({c, begin, i});
  }
  return out;
}

// The Alphabetic property alone misses digits, so the decimal, letter and other number categories
// are tested as well.
bool is_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct Word {
  std::string text;
  std::vector<CodePoint> cps;  // relative to text
};

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  const auto cps = decode(text);
  size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && u_isUWhiteSpace(cps[i].c)) ++i;
    if (i >= cps.size()) break;
    const size_t start = i;
    while (i < cps.size() && !u_isUWhiteSpace(cps[i].c)) ++i;
    Word w;
    const int32_t base = cps[start].begin;
    w.text = std::string(
        text.substr(static_cast<size_t>(base), static_cast<size_t>(cps[i - 1].end - base)));
    for (size_t k = start; k < i; ++k)
      w.cps.push_back({cps[k].c, cps[k].begin - base, cps[k].end - base});
    words.push_back(std::move(w));
  }
  return words;
}

// Only the ends are stripped, so "Um," is compared as "um", while "mm-hmm!" keeps its inner hyphen
// and matches the list entry.
bool is_hesitation(const Word& w) {
  size_t first = 0;
  size_t last = w.cps.size();
  while (first < last && !is_letter_or_digit(w.cps[first].c)) ++first;
  while (last > first && !is_letter_or_digit(w.cps[last - 1].c)) --last;
  if (first == last) return false;  // no letter or digit: the word stays
  const auto begin = static_cast<size_t>(w.cps[first].begin);
  const auto end = static_cast<size_t>(w.cps[last - 1].end);
  const std::string core = lower(std::string_view(w.text).substr(begin, end - begin));
  for (auto h : kHesitations) {
    if (core == h) return true;
  }
  return false;
}

}  // namespace

std::string clean_transcript(std::string_view text, bool remove_hesitations) {
  std::vector<Word> words = split_words(text);
  if (remove_hesitations) {
    std::erase_if(words, [](const Word& w) { return is_hesitation(w); });
  }
  std::string out;
  std::string run_key;
  size_t run_length = 0;
  for (const auto& w : words) {
    // Punctuation stays in the key: "no no, no" holds no run, while "No no no no" becomes "No no".
    std::string key = lower(w.text);
    if (run_length > 0 && key == run_key) {
      ++run_length;
    } else {
      run_key = std::move(key);
      run_length = 1;
    }
    // The count goes on rising past two, so the third and every later word of a run is skipped.
    if (run_length > 2) continue;
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

}  // namespace quorril::audio
