// Export files on disk: the extension rule and the whole-file read and write
// shared by the page commands and the command-line import. Paths are UTF-8
// text on every system. Nothing here looks at the content. All functions are
// thread-safe and keep no state.
#pragma once

#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/result.h"

namespace quorril::config {

inline constexpr const char* kExtensionMessage = "File must have a .quorril extension";

// Succeeds when the path's file name (its last component; trailing
// separators and "." components passed over; none for "..", "/" or an empty
// path) has a stem and the extension "quorril", letter case included. On
// Windows "\\" separates components too, and a drive such as "C:" is no
// file name. Fails with kExtensionMessage. Only the name is looked at.
Result<void> check_quorril_extension(std::string_view path);

// Error kinds of read_quorril_text.
inline constexpr const char* kNotFound = fs::kNotFound;
inline constexpr const char* kPermissionDenied = fs::kPermissionDenied;

// The file's whole content, which must be valid UTF-8; returned exactly as
// stored (a byte-order mark included). Fails with the system's text ("No
// such file or directory (os error 2)"), kind kNotFound or
// kPermissionDenied where it applies, or "stream did not contain valid
// UTF-8".
Result<std::string> read_quorril_text(const std::string& path);

// Replaces the file's content with `content`, byte for byte. The new content
// is written to a temporary file beside it and renamed into place, so a
// failed write leaves the previous file intact; a symbolic link is written
// through to its target. Missing directories are not created. Fails with the
// system's text.
Result<void> write_quorril_text(const std::string& path, std::string_view content);

}  // namespace quorril::config
