// What the overlay, result panel and tray need of the areas above them. The
// application fills the record once at start-up (src/app); tests set exactly
// the entries they need. Every entry is a plain function of the application
// handle, so the record never holds the handle it is stored in. An entry left
// at its default answers harmlessly: no recording, no transform, no
// clipboard, no history.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/processing_mode.h"
#include "core/result.h"

namespace quorril::overlay {

struct OverlayDependencies {
  // `active` of the recording session.
  bool (*recording_active)(const AppHandle&) = [](const AppHandle&) { return false; };
  // The processing mode of the current (or last) session.
  ProcessingMode (*processing_mode)(const AppHandle&) = [](const AppHandle&) {
    return ProcessingMode::Standard;
  };
  // Clears the session's flag of a recording started by a wake phrase.
  void (*clear_wake_word_started)(const AppHandle&) = [](const AppHandle&) {};
  // Whether a selection transform runs.
  bool (*transform_processing)(const AppHandle&) = [](const AppHandle&) { return false; };
  // Restarts the wake-word listener when it is enabled.
  void (*resume_wake_word_listener)(const AppHandle&) = [](const AppHandle&) {};
  // Writes text to the clipboard.
  Result<void> (*write_clipboard_text)(const AppHandle&, const std::string&) =
      [](const AppHandle&, const std::string&) -> Result<void> {
    return Error("The clipboard is not available");
  };
  // Texts of the recent transcripts, newest first.
  Result<std::vector<std::string>> (*recent_transcripts)(const AppHandle&) =
      [](const AppHandle&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  // The name of the active language-model mode, when one is active.
  std::optional<std::string> (*active_llm_prompt_name)(const AppHandle&) = [](const AppHandle&) {
    return std::optional<std::string>();
  };
};

// Stores the record (replacing an earlier one). Call before the threads that
// read it start.
void set_overlay_dependencies(const AppHandle& app, const OverlayDependencies& deps);

// The stored record; the defaults when none is stored.
const OverlayDependencies& overlay_dependencies(const AppHandle& app);

}  // namespace quorril::overlay
