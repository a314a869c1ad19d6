// Text helpers of the pipeline: trimming and word splitting by Unicode
// White_Space, and Levenshtein distance over characters. Transcript words are
// compared with the shortcut system's phrase normaliser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wake_word/types.h"

namespace quorril::audio {

// Removes leading and trailing Unicode white space.
std::string trim_ws(std::string_view text);
// The maximal runs of non-white-space characters.
std::vector<std::string> split_words(std::string_view text);
std::string join_words(const std::vector<std::string>& words, size_t from = 0,
                       size_t to = std::string::npos);

// The wake-phrase normaliser of the shortcut system (wake_word/types.h).
using wake_word::normalize_phrase;

// Edit distance in Unicode code points.
size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace quorril::audio
