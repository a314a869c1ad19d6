// Small text helpers of the dictionary that other subsystems use too.
#pragma once

#include <string>
#include <string_view>

namespace quorril::dictionary {

// Folds the French accented letters to their plain forms (À Â Ä → A, Æ → Ae,
// Ç → C, È É Ê Ë → E, Î Ï → I, Ô Ö → O, Ù Û Ü → U, Ÿ → Y, Œ → Oe, and the
// same in lower case); every other character is copied unchanged. Never fails.
std::string fold_accents(std::string_view text);

}  // namespace quorril::dictionary
