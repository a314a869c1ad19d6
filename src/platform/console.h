// Output of a command-line run reaching the terminal that started it. On
// Linux a process keeps its parent's terminal, so there is nothing to attach;
// the call exists so the entry point reads the same on every platform.
#pragma once

namespace quorril::platform {

inline void attach_parent_console() {}

}  // namespace quorril::platform
