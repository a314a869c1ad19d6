// Requests carried by the command line (the first launch's, or forwarded by
// a second launch to the running instance) turned into the same actions the
// global shortcuts perform.
#pragma once

#include <cstdint>

#include "cli/args.h"
#include "core/app.h"
#include "core/processing_mode.h"

namespace quorril::shortcuts {

inline constexpr const char* kDispatchTarget = "quorril_lib::shortcuts::cli_dispatch";

// Performs the request on the caller's thread; recordings, pastes and
// transforms run on threads of their own. Import and Transcribe are only
// logged (the shell handles them).
void dispatch(const AppHandle& app, const cli::CliCommand& command);

// Starts a recording of processing mode `mode` (0, 1, 2) when none runs,
// stops it when one of the same mode runs (250 ms after its start at the
// earliest), ignores the request otherwise; a start within 250 ms of the
// last stop is refused.
void toggle_recording(const AppHandle& app, ProcessingMode mode);

// Pastes the newest history entry on a new thread, one paste at a time.
void paste_last_transcript(const AppHandle& app);

// Clears the trigger and discards the running session.
void cancel_active_recording(const AppHandle& app);

}  // namespace quorril::shortcuts
