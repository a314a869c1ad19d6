// Whether the main window had the keyboard focus when the current recording
// was started. The shortcut, command-line and wake-phrase starts remember it;
// the next history entry takes it (reads it and leaves it empty) to decide
// which getting-started step the dictation completes.
#pragma once

#include <optional>

#include "core/app.h"

namespace quorril::history {

// Looks up the window "main" through the registered platform::WindowService
// and stores whether it has the keyboard focus, replacing any value left.
// A window that does not exist, a failed query or no window service counts
// as not focused. Never fails. Thread-safe.
void remember_main_window_focus(const AppHandle& app);

// The remembered answer, leaving it empty; nothing when none is remembered.
// Thread-safe.
std::optional<bool> take_main_window_focused_at_start(const AppHandle& app);

// Whether the window "main" has the keyboard focus right now (false when it
// does not exist, the query fails or no window service is registered).
bool main_window_has_focus(const AppHandle& app);

}  // namespace quorril::history
