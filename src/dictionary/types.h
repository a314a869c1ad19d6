// Records of the dictionary correction.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorril::dictionary {

// What correction uses of one transcribed word: its text and the lowest
// confidence of its tokens (0 to 1). The engine's timed words convert to it
// (see the template overload of apply_dictionary).
struct WordConfidence {
  std::string_view text;
  float confidence = 0.0f;
};

// Normalised form of an entry -> the entry as the user wrote it.
using DictionaryMap = std::unordered_map<std::string, std::string>;
// Normalised piece of a timed word -> the highest confidence seen for it.
using ConfidenceMap = std::unordered_map<std::string, float>;

// One piece of a text: a maximal run of alphanumeric characters (maybe empty)
// and the single character that ends it (empty for the end of the text).
struct Segment {
  std::string_view word;
  std::string_view separator;
};

}  // namespace quorril::dictionary
