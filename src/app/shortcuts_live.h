// Connects the shortcut system to the subsystems of the running program: the
// recording pipeline, the overlay and the shell. Kept apart from
// quorril_shortcuts (which those subsystems link for the shortcut flags) so
// the core of the shortcut system stays testable on its own.
#pragma once

#include "core/app.h"

namespace quorril::shortcuts {

// Registers the X11 key state and layout when no KeyboardState is registered
// yet (without a display the keys read as up, with a warning) and stores the
// shortcut system's dependency record, served by the pipeline, the overlay,
// the language-model area and the wake-word listener. Call once at
// start-up, before the shortcut system starts.
void install_live_shortcuts(const AppHandle& app);

}  // namespace quorril::shortcuts
