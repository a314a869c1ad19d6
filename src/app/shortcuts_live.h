// Connects the shortcut system to the subsystems of the running program: the
// recording pipeline, the overlay and the shell. Kept apart from
// quorril_shortcuts (which those subsystems link for the shortcut flags) so
// the core of the shortcut system stays testable on its own.
#pragma once

#include "core/app.h"

namespace quorril::shortcuts {

// Registers the X11 key state and layout when no KeyboardState is registered
// yet (without a display the keys read as up, with a warning), fills the
// shortcut Neighbours with the real pipeline, overlay and shell
// calls, and registers the pipeline's ShortcutHooks (the modifier wait and
// the trigger reset of its cancel command). Call once at start-up, before
// the shortcut system starts.
void install_live_neighbours(const AppHandle& app);

}  // namespace quorril::shortcuts
