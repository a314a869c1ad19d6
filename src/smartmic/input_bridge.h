// Remote mouse and keys from a phone: pointer moves by whole pixels, left and
// right clicks, the vertical wheel and a few named keys, through an input
// session of the bridge's own (not the one desktop pasting uses). The
// session is opened on first use under the bridge's lock, kept for every
// later phone and connection, and released at exit. Each operation holds the
// lock for its whole injection, so two phones' inputs never interleave.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app.h"
#include "core/result.h"

namespace quorril::smartmic {

// A phone's number as whole pixels or notches: the fraction dropped towards
// zero, values beyond the range saturated, not-a-number as 0.
int32_t to_whole(double value);
// The Windows virtual-key code of "Return", "Escape", "Tab", "Backspace",
// "BackSpace", "Delete" and "Space" (exact names only).
std::optional<uint16_t> key_from_name(std::string_view name);

// The pointer ends dx, dy pixels from where it was (saturating at the
// coordinate range).
Result<void> remote_mouse_move(const AppHandle& app, double dx, double dy);
// "right" clicks the right button; any other text the left one.
Result<void> remote_click(const AppHandle& app, std::string_view button);
// dy notches: positive scrolls down, negative up.
Result<void> remote_scroll(const AppHandle& app, double dy);
// An unknown name is logged ("Unknown key: {}") and is not an error.
Result<void> remote_key_press(const AppHandle& app, std::string_view key);

// Releases the bridge's session (letting go of any key it holds); at exit.
void release_smartmic_input_session(const AppHandle& app);

}  // namespace quorril::smartmic
