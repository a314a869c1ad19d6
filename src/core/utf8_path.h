// Paths from and to the UTF-8 text the program holds everywhere else. Windows
// keeps paths in UTF-16, and the C++ library converts a narrow string there
// by the C runtime's locale rather than as UTF-8; these convert as UTF-8 on
// every system (on Linux the bytes are kept as they are).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorril {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The path as UTF-8 text for messages and pages, each invalid sequence (a
// Linux name that is no UTF-8) replaced by U+FFFD.
std::string path_to_display(const std::filesystem::path& path);

}  // namespace quorril
