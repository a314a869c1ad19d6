// Unicode helpers shared by the dictionary and the formatting rules: UTF-8
// stepping, character properties and case mapping through ICU (root locale,
// full mappings). Bytes that are not valid UTF-8 are stepped over one at a
// time and treated as characters without any property, so every function
// accepts any byte string. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorril::text {

// Decodes the character at byte `i` of `s`. Returns the code point (or -1 for
// a byte that does not start a valid sequence) and advances `i` past it.
int32_t next_char(std::string_view s, size_t& i);

// Alphabetic, or a number of general category Nd, Nl or No.
bool is_alphanumeric(int32_t c);
// The Unicode White_Space property.
bool is_white_space(int32_t c);
bool is_uppercase(int32_t c);  // the Uppercase property
bool is_lowercase(int32_t c);  // the Lowercase property

// Full default lower-casing of the whole string (final sigma included).
std::string to_lower(std::string_view s);

// The number of Unicode scalar values (an invalid byte counts as one).
size_t char_count(std::string_view s);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, int32_t c);

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

}  // namespace quorril::text
