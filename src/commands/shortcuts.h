// Commands of the key bindings and the shortcut capture of the settings
// screen.
#pragma once

#include "commands/command.h"

namespace quorril::commands::shortcuts {

// A getter replies the stored text unchanged; a setter parses the "binding",
// stores and replies its canonical form and registers it with the poller.
Result<Json> get_binding(const Invocation& inv, const std::string& key);
Result<Json> set_binding(const Invocation& inv, const std::string& key);
Result<Json> get_llm_transform_shortcut(const Invocation& inv);
Result<Json> set_llm_transform_shortcut(const Invocation& inv);
Result<Json> suspend_transcription(const Invocation& inv);
Result<Json> resume_transcription(const Invocation& inv);
Result<Json> start_shortcut_capture(const Invocation& inv);
Result<Json> stop_shortcut_capture(const Invocation& inv);

}  // namespace quorril::commands::shortcuts
