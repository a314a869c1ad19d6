// UTF-8 and the UTF-16 of the Win32 API. Our strings are UTF-8; Windows takes
// and returns wide strings. Invalid input is replaced (U+FFFD), never thrown.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorril::platform::windows {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// How many units of `wide` to write first when a writer takes at most `limit`
// at once: `limit`, or one fewer where the cut would part a surrogate pair, so
// that no part ends with half a character (never none: a limit of one unit
// gives one). All of `wide` when it is shorter.
size_t whole_units(std::wstring_view wide, size_t limit);

// The system's text for a Win32 error code, followed by " (os error N)".
std::string error_text(unsigned long code);

}  // namespace quorril::platform::windows
