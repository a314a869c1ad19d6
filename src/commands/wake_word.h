// Commands of voice mode: the wake phrases, the silence time-out, the
// automatic Enter and the listener switch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/command.h"

namespace quorril::commands::wake_word {

// Succeeds, or fails with "This trigger word is already used by another
// action" when `phrase` (not empty) equals one of `others` after
// normalisation (empty others are skipped).
Result<void> check_wake_word_conflict(const std::string& phrase,
                                      const std::vector<std::string>& others);

Result<Json> get_phrase(const Invocation& inv, const std::string& key);
Result<Json> set_phrase(const Invocation& inv, const std::string& key);
Result<Json> get_wake_word_enabled(const Invocation& inv);
Result<Json> set_wake_word_enabled(const Invocation& inv);
Result<Json> get_llm_mode_wake_word(const Invocation& inv);
Result<Json> set_llm_mode_wake_word(const Invocation& inv);
Result<Json> get_silence_timeout_ms(const Invocation& inv);
Result<Json> set_silence_timeout_ms(const Invocation& inv);
Result<Json> get_auto_enter_after_wake_word(const Invocation& inv);
Result<Json> set_auto_enter_after_wake_word(const Invocation& inv);

}  // namespace quorril::commands::wake_word
