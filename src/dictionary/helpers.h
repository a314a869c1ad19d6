// Small text helpers of the dictionary that other subsystems use too.
#pragma once

#include <string>
#include <string_view>

namespace quorril::dictionary {

// Folds the French accented letters to their plain forms (À Â Ä → A, Æ → Ae,
// Ç → C, È É Ê Ë → E, Î Ï → I, Ô Ö → O, Ù Û Ü → U, Ÿ → Y, Œ → Oe, and the
// same in lower case); every other character is copied unchanged. Never fails.
std::string fold_accents(std::string_view text);

// The fold of one character: one or two letters for the folded ones, the
// character itself (as UTF-8) for every other.
std::string fold_accent_char(char32_t c);

}  // namespace quorril::dictionary
