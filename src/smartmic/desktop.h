// What the phone server needs of the rest of the desktop program: the
// transcription engine, the text stages, the language model, text insertion,
// the overlay and the error dialog. The shell fills one record at start-up;
// tests fill it with fakes. Every function takes the application handle and
// holds nothing of its own; each may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::smartmic {

struct PieceTranscript {
  std::string text;
  // The transcription's words, handed back to `correct_text` unchanged.
  std::vector<std::string> words;
  std::vector<float> confidences;
};

struct DesktopServices {
  // Loads the transcription engine into the desktop's engine slot when it is
  // not there yet.
  std::function<Result<void>(const AppHandle&)> load_engine;
  // Transcribes 16 kHz mono samples with the dictionary words as boost
  // words, holding the engine slot for the whole run. Emits nothing.
  std::function<Result<PieceTranscript>(const AppHandle&, const std::vector<float>&)> transcribe;
  // Hesitation removal (when the setting is on), dictionary correction and
  // the formatting rules for one non-blank piece of transcript.
  std::function<Result<std::string>(const AppHandle&, const PieceTranscript&)> correct_text;
  // The desktop's active prompt mode applied to the text; on a language-model
  // failure the text comes back unchanged.
  std::function<std::string(const AppHandle&, const std::string&)> rewrite_with_prompt_mode;
  // One language-model request with the active mode's model: the trimmed
  // reply, or the error ("Prompt Mode is disabled", ...). Emits the
  // processing events around it.
  std::function<Result<std::string>(const AppHandle&, const std::string& system,
                                    const std::string& text)>
      translate;
  // Makes prompt mode `index` the active one and flashes its name.
  std::function<void(const AppHandle&, uint64_t index)> switch_prompt_mode;
  // The names of the prompt modes, in stored order.
  std::function<std::vector<std::string>(const AppHandle&)> prompt_mode_names;
  // Inserts the text into the focused application by the paste settings.
  std::function<Result<void>(const AppHandle&, const std::string&)> paste_text;
  std::function<Result<void>(const AppHandle&, const std::string&)> write_clipboard_text;
  // Shows the overlay with a notice event (event name, text payload).
  std::function<void(const AppHandle&, const std::string& event, const std::string& text)>
      overlay_notice;
  // A blocking error dialog with the title "SmartMic Error".
  std::function<void(const AppHandle&, const std::string& text)> show_error_dialog;
};

}  // namespace quorril::smartmic
