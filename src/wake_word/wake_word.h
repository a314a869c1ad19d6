// Wake phrases: the ordered phrase list of the listener, the matcher that
// finds a configured phrase in a transcript, and the actions phrases run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "shortcuts/dependencies.h"

namespace quorril::settings {
struct AppSettings;
}

namespace quorril::wake_word {

struct Record {
  ProcessingMode mode = ProcessingMode::Standard;  // standard or command
  bool operator==(const Record&) const = default;
};
struct LlmMode {
  size_t index = 0;
  bool operator==(const LlmMode&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Validate {
  bool operator==(const Validate&) const = default;
};
struct Submit {
  bool operator==(const Submit&) const = default;
};
using WakeWordAction = std::variant<Record, LlmMode, Cancel, Validate, Submit>;

struct WakeWordPhrase {
  std::string phrase;  // normalised
  WakeWordAction action;
  bool operator==(const WakeWordPhrase&) const = default;
};

// Every configured phrase (record, the prompt modes in order, command,
// cancel, validate, submit), normalised, sorted stably by word count, most
// words first. Blank phrases are left out.
std::vector<WakeWordPhrase> build_wake_word_phrases(const settings::AppSettings& settings,
                                                    const shortcuts::LlmSettingsView& llm);

// Whether transcript word `heard` is close enough to phrase word `expected`:
// edit distance in characters at most 0 (1-3 characters), 1 (4-7) or 2 (8+).
bool words_match(std::string_view heard, std::string_view expected);

// Finds the first phrase that occurs in the transcript and fits the state
// (start phrases while idle, cancel/validate/submit while recording) and runs
// its action on the calling thread. True when one matched (its action ran or
// a mode guard refused it). `source` ("segment", "early") is for the log.
bool handle_wake_word(const AppHandle& app, const std::string& text, const std::string& normalized,
                      const std::vector<WakeWordPhrase>& phrases, const std::string& source);

// Marks the session as started by a wake phrase and starts it in `mode` on
// the calling thread, then sets the trigger of the mode.
void start_recording_from_wake_word(const AppHandle& app, ProcessingMode mode);

// Presses and releases Enter through the shared input-simulation session.
Result<void> simulate_enter_key(const AppHandle& app);

}  // namespace quorril::wake_word
