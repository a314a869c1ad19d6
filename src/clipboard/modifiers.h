// Waiting for the user to let go of the modifier keys before simulated keys
// (a paste chord, typed text, a copy chord), so that they are not combined
// with a held Ctrl or Shift. The shortcut system offers it as its own
// wait_for_modifiers_released (its log target is that system's).
#pragma once

#include "core/app.h"

namespace quorril::clipboard {

inline constexpr const char* kModifiersTarget = "quorril_lib::shortcuts::modifiers";

// Waits until Ctrl, Shift, Alt and both Windows keys read as up (polled
// every 16 ms through the registered KeyboardState) and no reserved chord's
// own key is down (platform::KeyGrab::reserved_key_down), then returns true;
// returns false when one is still down after 2 s. Without a KeyboardState or
// a KeyGrab their keys read as up.
bool wait_for_modifiers_released(const AppHandle& app);

}  // namespace quorril::clipboard
