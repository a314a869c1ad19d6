// Output of a command-line run reaching the terminal that started it. On
// Linux a process keeps its parent's terminal, so there is nothing to attach;
// on Windows the process joins its parent's console (AttachConsole), whose
// failure (no parent console, one already there) is ignored.
#pragma once

#include <cstdio>
#include <string_view>

namespace quorril::platform {

enum class StandardStream { Output, Error };

#ifdef _WIN32
void attach_parent_console();
// Writes the UTF-8 `text` whole to the standard output or error, after what
// the C stream holds: on a console as one conversion to UTF-16 written with
// WriteConsoleW (so any script shows whatever the console's code page),
// elsewhere (a file, a pipe) as its bytes. A stream that leads nowhere takes
// nothing; a failed write is not reported.
void write_standard(StandardStream stream, std::string_view text);
#else
inline void attach_parent_console() {}
inline void write_standard(StandardStream stream, std::string_view text) {
  std::FILE* f = stream == StandardStream::Output ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
#endif

}  // namespace quorril::platform
