/*
 * Reads UTF-8 text one code point at a time, sorts the code points into classes with ICU
 * properties, and uses them to fix transcript spacing and to load a vocabulary. The vocabulary
 * reader checks the encoding first, then collects token and id pairs as views into the input, and
 * builds the table of owned strings only once the ids have passed their limits.
 */
#include "engine/helpers.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <utility>

#include "core/json_io.h"
#include "engine/error.h"

namespace quorril::engine {

char32_t next_code_point(std::string_view s, size_t& pos) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(pos);
  // The macro reads the byte at i before it looks at the length, so callers must keep pos below
  // s.size(). It reports an ill-formed sequence as a negative c.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  pos = static_cast<size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_whitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_word_char(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL))
    return true;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_letter_or_digit(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(u)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool contains_letter_or_digit(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (is_letter_or_digit(next_code_point(s, pos))) return true;
  }
  return false;
}

// One forward pass that decides on each whitespace character by what comes right after it. "hello
// world ," becomes "hello world,": the first of the two spaces is followed by a space and goes,
// the second precedes 'w' and stays, and the one before the comma goes.
std::string clean_transcript_spacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = next_code_point(s, pos);
    if (!is_whitespace(c)) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    // Only the first character has start == 0. With two leading spaces before a word, the second
    // one still becomes a space.
    if (start == 0) continue;  // whitespace at the very start
    // Look ahead on a copy of the position, so the next character is still handled by the loop
    // itself. At the end of the text nothing follows, and the whitespace is dropped.
    size_t peek = pos;
    bool word_follows = peek < s.size() && is_word_char(next_code_point(s, peek));
    if (word_follows) out.push_back(' ');
  }
  return out;
}

namespace {

// The id part of a vocab.txt line: an unsigned decimal of at most 64 bits,
// optionally preceded by '+'.
std::optional<uint64_t> parse_id(std::string_view part) {
  // from_chars does not accept a leading '+', so one is removed here; a second one makes the parse
  // fail.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // from_chars stops at the first non-digit, so "12x" yields 12 without an error code; the end
  // pointer check refuses it. A value above 64 bits is refused through ec.
  if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
  return v;
}

// UTF-8 is decoded forwards, so the whole line is scanned and keep remembers the end of the last
// code point that is not whitespace. "ab c  " keeps 4 bytes; a blank line keeps none.
std::string_view trim_end_whitespace(std::string_view line) {
  size_t pos = 0, keep = 0;
  while (pos < line.size()) {
    char32_t c = next_code_point(line, pos);
    if (!is_whitespace(c)) keep = pos;
  }
  return line.substr(0, keep);
}

std::string replace_word_marks(std::string_view token) {
  static constexpr std::string_view kMark = "\xE2\x96\x81";  // U+2581
  std::string out;
  out.reserve(token.size());
  // Comparing at every byte offset cannot match inside another character, because the mark's lead
  // byte never occurs as a continuation byte in UTF-8.
  for (size_t i = 0; i < token.size();) {
    if (token.compare(i, kMark.size(), kMark) == 0) {
      out.push_back(' ');
      i += kMark.size();
    } else {
      out.push_back(token[i++]);
    }
  }
  return out;
}

}  // namespace

Result<Vocabulary> parse_vocab(std::string_view text) {
  size_t bad = 0;
  if (!json::is_valid_utf8(text, &bad)) {
    return EngineError::io(fmt::format("stream did not contain valid UTF-8 (byte {})", bad));
  }
  // The views point into text, which must outlive this vector; owned strings are made when the
  // table is filled.
  std::vector<std::pair<std::string_view, uint64_t>> pairs;
  uint64_t max_id = 0;
  std::optional<uint64_t> blank;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_end_whitespace(line);
    size_t sp = line.find(' ');
    // Lines without a separator or a readable id are skipped, not treated as errors. Fields after
    // the id are ignored: "a 5 x" gives token "a" with id 5.
    if (sp == std::string_view::npos) continue;
    std::string_view token = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    std::string_view id_part = rest.substr(0, rest.find(' '));
    auto id = parse_id(id_part);
    if (!id) continue;
    if (*id >= kMaxVocabId) {
      return EngineError::io(
          fmt::format("vocabulary id {} exceeds the limit of {}", *id, kMaxVocabId));
    }
    max_id = std::max(max_id, *id);
    if (token == "<blk>") blank = *id;
    pairs.emplace_back(token, *id);
  }
  if (!blank) return EngineError::io("Missing <blk> token in vocabulary");
  // The table has a slot for every id up to the largest: its size follows
  // the entries present, so a short file cannot claim a huge table.
  if (max_id >= 2 * pairs.size() + kVocabGapAllowance) {
    // With 10 entries the bound is 2 * 10 + 256 = 276, so a largest id of 275 passes and 276 is
    // refused.
    return EngineError::io(
        fmt::format("vocabulary id {} is far beyond the {} entries present", max_id, pairs.size()));
  }
  Vocabulary v;
  v.tokens.assign(static_cast<size_t>(max_id) + 1, std::string());
  // Pairs are applied in file order, so the last line wins for a repeated id. Ids without a line
  // keep the empty string.
  for (const auto& [token, id] : pairs) {
    v.tokens[static_cast<size_t>(id)] =
        token == "<unk>" ? std::string() : replace_word_marks(token);
  }
  // The blank id is one of the collected ids, so it indexes the table, and the kMaxVocabId limit
  // keeps it within int32_t.
  v.blank_idx = static_cast<int32_t>(*blank);
  return v;
}

}  // namespace quorril::engine
