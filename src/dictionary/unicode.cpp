/*
 * Steps through UTF-8 text and answers character questions, with quick paths for ASCII and ICU for
 * the rest. The decoder is the base of the string functions: it moves forward by at least one byte
 * on each call, which lets their loops end on malformed input, and it returns a negative value
 * that the property tests answer with false.
 */
#include "dictionary/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorril::text {

// `i` must be below the size of `s`, as the first byte is read unchecked.
int32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int32_t c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(p, pos, len, c);
  if (c < 0) {
    ++i;  // step over one byte only, so the rest is read again
    return -1;
  }
  i = static_cast<size_t>(pos);
  return c;
}

bool is_alphanumeric(int32_t c) {
  if (c < 0) return false;
  // Setting bit 0x20 maps A to Z onto a to z: 'Q' (0x51) becomes 0x71.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space(int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool is_uppercase(int32_t c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool is_lowercase(int32_t c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE); }

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
  }
  // Map valid runs through ICU and keep invalid bytes as they are.
  size_t i = 0, run = 0;
  // Lower-cases a whole run at once because some mappings depend on neighbouring letters, such as
  // the final sigma. The result is appended to `out`.
  auto flush = [&](size_t end) {
    if (end <= run) return;
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data() + run, static_cast<int32_t>(end - run)));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
  };
  while (i < s.size()) {
    size_t at = i;
    if (next_char(s, i) < 0) {
      flush(at);
      out.push_back(s[at]);
      run = i;
    }
  }
  flush(s.size());
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    next_char(s, i);
    ++n;
  }
  return n;
}

void append_utf8(std::string& out, int32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  // A value that is no code point, such as one above U+10FFFF, sets `err` and nothing is appended.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!is_white_space(next_char(s, i))) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    // Passes over at most three continuation bytes, as a UTF-8 character has four bytes at most.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
      --start;
    size_t i = start;
    int32_t c = next_char(s, i);
    if (i != e) {  // not one whole character: treat the last byte alone
      start = e - 1;
      c = -1;
    }
    if (!is_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace quorril::text
