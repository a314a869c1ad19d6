// Tidying of a raw transcript before any further step: spacing normalised,
// stuttered repetitions shortened and, when asked, hesitation sounds such as
// "euh", "hmm" or "um" removed.
#pragma once

#include <string>
#include <string_view>

namespace quorril::audio {

// Splits `text` into words at Unicode white space; with `remove_hesitations`
// drops every word whose core (without leading and trailing characters that
// are neither letters nor digits) is, lower-cased, one of the hesitation
// words; reduces runs of three or more equal words (compared lower-cased) to
// their first two; joins the words with single spaces. Pure, never fails;
// invalid UTF-8 sequences count as non-letter characters.
std::string clean_transcript(std::string_view text, bool remove_hesitations);

}  // namespace quorril::audio
