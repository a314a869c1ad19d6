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

#include "core/app.h"
#include "llm/dependencies.h"

namespace quorril::llm {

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
