// Text helpers of the pipeline: trimming and word splitting by Unicode
// White_Space, the phrase normaliser used to compare transcript words, and
// Levenshtein distance over characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorril::audio {

// Removes leading and trailing Unicode white space.
std::string trim_ws(std::string_view text);
// The maximal runs of non-white-space characters.
std::vector<std::string> split_words(std::string_view text);
std::string join_words(const std::vector<std::string>& words, size_t from = 0, size_t to = std::string::npos);

// Lower case, accents removed (NFD without combining marks), words joined by
// single spaces, "okay" written "ok" and "jovrik" written "jovrek".
std::string normalize_phrase(std::string_view text);

// Edit distance in Unicode code points.
size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace quorril::audio
