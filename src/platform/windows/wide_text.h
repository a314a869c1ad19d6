// UTF-8 and the UTF-16 of the Win32 API. Our strings are UTF-8; Windows takes
// and returns wide strings. Invalid input is replaced (U+FFFD), never thrown.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorril::platform::windows {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The system's text for a Win32 error code, followed by " (os error N)".
std::string error_text(unsigned long code);

}  // namespace quorril::platform::windows
