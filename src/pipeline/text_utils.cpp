/*
 * Splits, trims, joins and compares UTF-8 text by whole code points, so a multi-byte character is
 * never cut. Trimming and splitting walk the bytes with ICU's macros and slice the original text,
 * leaving malformed bytes in the result unchanged. The edit distance first decodes both texts, so
 * there each malformed sequence counts as U+FFFD. Lengths are held as int32_t because the ICU
 * macros index that way.
 */
#include "pipeline/text_utils.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace quorril::audio {

namespace {

// Code points of a UTF-8 text; malformed bytes become U+FFFD.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string trim_ws(std::string_view text) {
  int32_t n = static_cast<int32_t>(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    if (!u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = n;
  // Stops at start at the latest: text that is all white space has start == n by now and gives an
  // empty string.
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV_OR_FFFD(p, 0, i, c);
    if (!u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(text.substr(start, end - start));
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  int32_t n = static_cast<int32_t>(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, word_start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    if (u_isUWhiteSpace(c)) {
      // The word ends at `at`, the offset before the white space was consumed, not at i.
      if (word_start >= 0) words.emplace_back(text.substr(word_start, at - word_start));
      word_start = -1;
    } else if (word_start < 0) {
      word_start = at;
    }
  }
  if (word_start >= 0) words.emplace_back(text.substr(word_start));
  return words;
}

std::string join_words(const std::vector<std::string>& words, size_t from, size_t to) {
  to = std::min(to, words.size());
  std::string out;
  for (size_t i = from; i < to; ++i) {
    // Tests the output, not the index, so empty words at the front add no space.
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

size_t levenshtein(std::string_view a, std::string_view b) {
  auto x = code_points(a), y = code_points(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // One row serves the whole table: diag keeps the previous row's value at j - 1, which row[j -
    // 1] has already lost. For "ab" against "b" the row goes from 0 1 to 1 1 to 2 1, so the
    // distance is 1.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

}  // namespace quorril::audio
