/*
 * Folds text to bare lower-case words through ICU, so that typed and heard phrases can be compared
 * word by word, and counts characters straight from the UTF-8 bytes.
 */
#include "wake_word/types.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

namespace quorril::wake_word {

std::string normalize_phrase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every system: under a Turkish locale "I" would
  // become a dotless i.
  u.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(u, status) : u;
  if (U_FAILURE(status)) decomposed = u;

  std::vector<std::string> words;
  icu::UnicodeString word;
  // Ends a word. The spelling aliases apply here, once punctuation is gone, so "Okay, Jovrik!"
  // gives "ok jovrek"; runs of spaces add no empty word.
  auto flush = [&] {
    if (word.isEmpty()) return;
    std::string w;
    word.toUTF8String(w);
    if (w == "okay") w = "ok";
    if (w == "jovrik") w = "jovrek";
    words.push_back(std::move(w));
    word.remove();
  };
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c >= 0x300 && c <= 0x36F) continue;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      flush();
      continue;
    }
    const bool numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    // Punctuation is dropped without ending the word: "e-mail" becomes "email", not two words.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric) word.append(c);
  }
  flush();
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace quorril::wake_word
