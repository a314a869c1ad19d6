// Waiting for the user to let go of the modifier keys before a simulated
// paste, so the paste chord is not combined with a held Ctrl or Shift.
#pragma once

#include "core/app.h"

namespace quorril::shortcuts {

inline constexpr const char* kModifiersTarget = "quorril_lib::shortcuts::modifiers";

// Returns once Ctrl, Shift, Alt and both Windows keys read as up (polled
// every 16 ms through the registered KeyboardState), or after 2 s.
void wait_for_modifiers_released(const AppHandle& app);

}  // namespace quorril::shortcuts
