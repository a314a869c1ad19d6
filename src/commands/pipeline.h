// Command of the recording pipeline offered to the user interface.
#pragma once

#include "commands/command.h"

namespace quorril::commands {

// Clears the toggle flag and the recording trigger, cancels the recording on
// a thread of its own (it waits for the recorder) and answers null when done.
void cancel_recording(const Invocation& inv, Reply reply);

}  // namespace quorril::commands
