// User-interface commands of the transcription engine.
#pragma once

#include "commands/command.h"

namespace quorril::commands {

// true when the model directory is found, false otherwise; never an error.
Result<Json> is_model_available(const Invocation& inv);
// The model directory's path as a string, or the lookup's error.
Result<Json> get_model_path(const Invocation& inv);

}  // namespace quorril::commands
