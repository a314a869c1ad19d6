// What the overlay, result panel and tray read of other subsystems, as plain
// functions that those subsystems fill in when they start (the shell wires
// them at setup). Each has a harmless default, so the overlay works before
// the recording pipeline, the language-model step or the wake-word listener
// exist, and tests set exactly what they need. Registered once in the
// application state; read under no lock (fill it before threads start).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::overlay {

struct Neighbours {
  // `active` of the recording session state.
  std::function<bool()> recording_active = [] { return false; };
  // `processing_mode` of the session: 0 standard, 1 language model, 2 command.
  std::function<uint8_t()> processing_mode = [] { return uint8_t{0}; };
  // Clears the flag of a recording started by a wake phrase.
  std::function<void()> clear_wake_word_started = [] {};
  // The selection-transform flag.
  std::function<bool()> transform_processing = [] { return false; };
  // Restarts the wake-word listener when it is enabled.
  std::function<void()> resume_wake_word_listener = [] {};
  // Writes text to the clipboard.
  std::function<Result<void>(const std::string&)> write_clipboard_text =
      [](const std::string&) -> Result<void> { return Error("The clipboard is not available"); };
  // Texts of the recent transcripts, newest first.
  std::function<Result<std::vector<std::string>>()> recent_transcripts =
      []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  // The name of the active language-model mode, when one is active.
  std::function<std::optional<std::string>()> active_llm_prompt_name = [] {
    return std::optional<std::string>();
  };
};

// The registered Neighbours, registering defaults on first use.
Neighbours& neighbours(const AppHandle& app);

}  // namespace quorril::overlay
