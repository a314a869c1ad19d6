// Mode guards: before command mode or a prompt mode starts (from a shortcut,
// the command line or a wake phrase), the language-model settings are read
// afresh and decide whether the mode can run. A blocked mode logs a warning
// and, when asked, tells the user through a notice event.
#pragma once

#include <cstddef>
#include <string>

#include "core/app.h"

namespace quorril::shortcuts {

// True when command mode is blocked. `notify` asks for the notices.
bool check_command_mode(const AppHandle& app, bool notify);
// True when prompt mode `index` (0 to 3) is blocked.
bool check_llm_mode(const AppHandle& app, size_t index, bool notify);

// Presents the overlay now, sends `event` (null payload) 500 ms later and
// then schedules the overlay's hide.
void show_delayed_notice(const AppHandle& app, const std::string& event);
// Hides the overlay 4 s later unless a result panel is pending.
void schedule_overlay_hide(const AppHandle& app);

// The two later steps: the notice (then the hide scheduled) and the hide.
void emit_notice(const AppHandle& app, const std::string& event);
void hide_overlay_unless_pending(const AppHandle& app);

}  // namespace quorril::shortcuts
