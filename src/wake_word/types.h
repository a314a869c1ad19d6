// Wake phrases as the user types them and as the listener hears them are
// compared in one normalised form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorril::wake_word {

inline constexpr const char* kWakeWordTarget = "quorril_lib::wake_word::wake_word";

// Lower-cased (full mapping), decomposed (NFD) with the combining diacritical
// marks U+0300..U+036F removed, every character that is neither alphanumeric
// nor white space deleted, split into words ("okay" read as "ok", "jovrik"
// as "jovrek") and joined with single spaces. Pure; never fails.
std::string normalize_phrase(std::string_view text);

// The number of Unicode code points of a UTF-8 text.
size_t char_count(std::string_view text);

}  // namespace quorril::wake_word
