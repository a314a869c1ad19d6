// The wait for the user to let go of the modifier keys, used before every
// simulated paste or copy (paste-last, the selection transform). It lives
// with text insertion, which waits the same way before its own keys.
#pragma once

#include "clipboard/modifiers.h"

namespace quorril::shortcuts {

using clipboard::wait_for_modifiers_released;

}  // namespace quorril::shortcuts
