// Hooks the language-model step into the rest of the program: the recording
// pipeline's LanguageModel, and the overlay's view of the transform flag and
// of the active prompt mode's name. Called once at start-up, before the
// threads that use them start.
#pragma once

#include "core/app.h"

namespace quorril::llm {

void register_llm_services(const AppHandle& app);

}  // namespace quorril::llm
