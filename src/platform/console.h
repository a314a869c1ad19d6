// Output of a command-line run reaching the terminal that started it. On
// Linux a process keeps its parent's terminal, so there is nothing to attach;
// on Windows the process joins its parent's console (AttachConsole), whose
// failure (no parent console, one already there) is ignored.
#pragma once

namespace quorril::platform {

#ifdef _WIN32
void attach_parent_console();
#else
inline void attach_parent_console() {}
#endif

}  // namespace quorril::platform
