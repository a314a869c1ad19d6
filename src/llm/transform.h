// The selection transform: the text selected in the focused application is
// copied, rewritten by one of the user's prompt modes and put back (pasted,
// or copied to the clipboard), shown in the result panel when its rule asks
// for it, and recorded in the history. One transform runs at a time in the
// whole process; a request that finds one running is dropped.
//
// Threads: start_selection_transform starts one thread per transform that
// owns the whole run and ends with it; nobody waits for it.
#pragma once

#include <cstdint>
#include <functional>

#include "core/app.h"

namespace quorril::llm {

// What this area asks of the shortcut system and the wake-word listener.
// Registered once in the application state; the defaults (filled on first
// use) guard the mode by the language-model settings, hide the overlay 4 s
// later unless a result panel waits, and restart no listener.
struct LlmHooks {
  // True when the prompt mode at `index` may not run; with `notify`, the user
  // is told through the notice events.
  std::function<bool(const AppHandle&, uint64_t index, bool notify)> check_llm_mode;
  // Hides the overlay a little later unless a result panel is pending.
  std::function<void(const AppHandle&)> schedule_overlay_hide;
  // Stops and starts the wake-word listener (its phrases include the prompt
  // modes' wake words).
  std::function<void(const AppHandle&)> restart_wake_word_listener;
};
LlmHooks& llm_hooks(const AppHandle& app);

// The guard of the default hooks: feature off, or no usable mode (no prompt
// text) at the index, blocks.
bool default_check_llm_mode(const AppHandle& app, uint64_t index, bool notify);

// True while a transform runs, from its start until its result has been
// delivered.
bool transform_processing(const AppHandle& app);

// Runs the guard, then starts transform_selection on a new thread and
// returns at once.
void start_selection_transform(const AppHandle& app, uint64_t index);
// The whole transform for the prompt mode at `index` (0 to 3), on the
// calling thread; every outcome is told through events and the log.
void transform_selection(const AppHandle& app, uint64_t index);
// Emits "transform-processing-end" (the language-model step is over); the
// one-transform flag stays raised until transform_selection returns.
void emit_transform_processing_end(const AppHandle& app);

}  // namespace quorril::llm
