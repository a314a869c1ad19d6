// What the language-model area (the selection transform and the settings
// commands) needs of the areas above it: the shortcut system's mode guard
// and modifier wait, the overlay's later hide and the wake-word listener.
// The application fills the record once at start-up (src/app); tests set
// exactly the entries they need. Every entry is a plain function of the
// application handle, so the record never holds the handle it is stored in.
// An entry left at its default answers harmlessly: the guard of the
// language-model settings, the overlay hidden 4 s later unless a result
// panel waits, no modifier wait, no listener restart.
#pragma once

#include <cstdint>

#include "core/app.h"

namespace quorril::llm {

// The guard of the defaults: feature off, or no usable mode (no prompt text)
// at the index, blocks.
bool default_check_llm_mode(const AppHandle& app, uint64_t index, bool notify);
// Hides the overlay 4 s later unless a result panel is pending.
void default_schedule_overlay_hide(const AppHandle& app);

struct LlmDependencies {
  // True when the prompt mode at `index` may not run; with `notify`, the user
  // is told through the notice events.
  bool (*check_llm_mode)(const AppHandle&, uint64_t index, bool notify) = &default_check_llm_mode;
  // Hides the overlay a little later unless a result panel is pending.
  void (*schedule_overlay_hide)(const AppHandle&) = &default_schedule_overlay_hide;
  // Stops and starts the wake-word listener (its phrases include the prompt
  // modes' wake words).
  void (*restart_wake_word_listener)(const AppHandle&) = [](const AppHandle&) {};
  // Waits until Ctrl, Shift, Alt and both Windows keys are up (at most 2 s).
  void (*wait_for_modifiers_released)(const AppHandle&) = [](const AppHandle&) {};
};

// Stores the record (replacing an earlier one). Call before the threads that
// read it start.
void set_llm_dependencies(const AppHandle& app, const LlmDependencies& deps);

// The stored record; the defaults when none is stored.
const LlmDependencies& llm_dependencies(const AppHandle& app);

}  // namespace quorril::llm
