// Text helpers of the engine: the character classes it relies on (pinned
// here, not left to a regular-expression library), the spacing rule applied
// to a decoded transcript, and the vocab.txt reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril::engine {

// Unicode White_Space.
bool is_whitespace(char32_t c);
// A word character: Alphabetic, a mark (Mn, Mc, Me), a decimal digit (Nd),
// a connector punctuation (Pc) or Join_Control. So 'é', a combining acute
// accent and '_' are word characters; '½' (No) and '-' are not.
bool is_word_char(char32_t c);
// A letter or digit: Alphabetic, or numeric (Nd, Nl, No). '½' is one.
bool is_letter_or_digit(char32_t c);
// True when the UTF-8 text holds at least one letter or digit.
bool contains_letter_or_digit(std::string_view utf8);

// The spacing rule of a decoded transcript, the rewrite of the pattern
// "\A\s|\s\B|(\s)\b" (Unicode whitespace and word boundaries): a whitespace
// character at the very start is removed; one that is not followed by a word
// character is removed; one that is followed by a word character becomes a
// single ASCII space. Every other character is copied. Input is UTF-8.
std::string clean_transcript_spacing(std::string_view utf8);

// vocab.txt, read: token text by id (the word-start mark U+2581 turned into a
// space, "<unk>" into the empty string), and the id of "<blk>".
struct Vocabulary {
  std::vector<std::string> tokens;
  int32_t blank_idx = 0;
};

// Ids from this on are refused: a table of that many entries is never a
// real vocabulary, and allocating it could exhaust memory.
inline constexpr uint64_t kMaxVocabId = (uint64_t{1} << 24);
// Ids may leave gaps, but the largest id stays below twice the number of
// entries plus this allowance.
inline constexpr uint64_t kVocabGapAllowance = 256;

// Parses the text of vocab.txt. Fails with EngineError::io for text that is
// not UTF-8, for an id of kMaxVocabId or more, for an id far beyond the
// number of entries and when "<blk>" is missing.
Result<Vocabulary> parse_vocab(std::string_view text);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`; an
// invalid byte reads as U+FFFD and advances by one.
char32_t next_code_point(std::string_view utf8, size_t& pos);

}  // namespace quorril::engine
