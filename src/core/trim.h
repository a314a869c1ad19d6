// Trimming for texts whose white space is the ASCII kind: pieces of HTTP
// headers, addresses and identifiers typed into the settings, the framing of a
// language model's reply. Bytes of other characters (UTF-8 included) are kept
// as they are; the Unicode-aware trims live with the text stages. Pure;
// thread-safe.
#pragma once

#include <string_view>

namespace quorril {

// The text without its leading and trailing spaces, tabs, line feeds,
// carriage returns, form feeds and vertical tabs; empty when nothing else is
// left. The view points into `text`.
inline std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace quorril
