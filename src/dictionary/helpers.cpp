/*
 * Replaces a fixed set of accented letters in UTF-8 text by one or two ASCII letters. Both public
 * functions ask the same switch for the replacement. One takes a decoded character and encodes it
 * back to UTF-8 when the switch has none, while the other walks a string and copies over the bytes
 * it does not replace. No state is kept between calls.
 */
#include "dictionary/helpers.h"

namespace quorril::dictionary {
namespace {

// The replacement of one code point, or null to copy it.
const char* fold(char32_t c) {
  switch (c) {
    case U'À':
    case U'Â':
    case U'Ä':
      return "A";
    case U'Æ':
      return "Ae";
    case U'Ç':
      return "C";
    case U'È':
    case U'É':
    case U'Ê':
    case U'Ë':
      return "E";
    case U'Î':
    case U'Ï':
      return "I";
    case U'Ô':
    case U'Ö':
      return "O";
    case U'Ù':
    case U'Û':
    case U'Ü':
      return "U";
    case U'Ÿ':
      return "Y";
    case U'Œ':
      return "Oe";
    case U'à':
    case U'â':
    case U'ä':
      return "a";
    case U'æ':
      return "ae";
    case U'ç':
      return "c";
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
      return "e";
    case U'î':
    case U'ï':
      return "i";
    case U'ô':
    case U'ö':
      return "o";
    case U'ù':
    case U'û':
    case U'ü':
      return "u";
    case U'ÿ':
      return "y";
    case U'œ':
      return "oe";
    default:
      return nullptr;
  }
}

}  // namespace

std::string fold_accent_char(char32_t c) {
  if (const char* r = fold(c)) return r;
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, U+00F1 has no replacement and becomes C3 B1: 0xF1 >> 6 is 3, and 0xF1 & 0x3F is
    // 0x31.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string fold_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length; a stray continuation byte counts as 1 and is copied as
    // it is.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 1;
    // A sequence cut off by the end of the text is copied byte by byte; otherwise the decoding
    // loop would read past the end.
    if (i + len > text.size()) len = 1;
    // É is stored as C3 89, so cp becomes (0x03 << 6) | 0x09 = 0xC9 and "E" is written for its two
    // bytes.
    if (len == 2 || len == 3) {
      char32_t cp = len == 2 ? (b & 0x1F) : (b & 0x0F);
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      if (const char* r = fold(cp)) {
        out += r;
        i += len;
        continue;
      }
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace quorril::dictionary
