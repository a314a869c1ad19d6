// What the shortcut system, the command-line dispatch and the wake-word
// phrases and commands need of the areas above them: the recording
// pipeline, the overlay, the language-model settings, the wake-word listener
// and the shell. The application fills the record once at start-up
// (src/app); tests set exactly the entries they need.
//
// Every entry is a plain function whose first argument is the application
// handle, so a record stored in the handle's registry never keeps that
// handle alive. An entry left at its default answers harmlessly:
// recordings do not start, the language-model settings read as never set
// up (every mode guard blocks), the process is ended through the registered
// AppControl, and background work runs on the context's background workers
// (core/worker_threads.h; delayed work on the application's task runner).
//
// Fill it before the polling thread starts; it is read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/processing_mode.h"
#include "core/result.h"

namespace quorril::shortcuts {

// The language-model settings as the guards and the wake-word commands read
// them (a view of llm_connect.json).
struct LlmModeView {
  std::string name;
  std::string prompt;
  std::string wake_word;
};
struct LlmSettingsView {
  bool onboarding_completed = false;
  bool enabled = false;
  std::vector<LlmModeView> modes;
  bool command_enabled = false;
  std::string command_model;
};

// The defaults that are more than one line, defined in dependencies.cpp.
namespace defaults {
std::atomic<bool>& paste_last_flag(const AppHandle& app);
void paste_last_transcription(const AppHandle& app, const std::string& text);
void request_exit(const AppHandle& app, int code);
void run_later(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> work);
}  // namespace defaults

struct ShortcutDependencies {
  // ---- recording pipeline ----
  // Starts a session in the processing mode; returns once the recorder is
  // installed (true) or the start was refused or failed (false; it reports
  // its own failures).
  bool (*begin_recording)(const AppHandle&, ProcessingMode mode) = [](const AppHandle&,
                                                                       ProcessingMode) {
    return false;
  };
  // Stops, transcribes and delivers; whether a session was active.
  bool (*stop_and_transcribe)(const AppHandle&) = [](const AppHandle&) { return false; };
  // Discards the session without transcribing it.
  void (*cancel_audio_recording)(const AppHandle&) = [](const AppHandle&) {};
  // The one-paste-at-a-time flag of the paste-last action.
  std::atomic<bool>& (*paste_last_flag)(const AppHandle&) = &defaults::paste_last_flag;
  // Body of the paste-last worker; must lower paste_last_flag at its end.
  void (*paste_last_transcription)(const AppHandle&, const std::string& text) =
      &defaults::paste_last_transcription;
  // Whether a recording is installed (the wake-word phrases read it).
  bool (*recording_active)(const AppHandle&) = [](const AppHandle&) { return false; };
  // The session's flag of a recording started by a wake phrase.
  void (*set_wake_word_started)(const AppHandle&, bool) = [](const AppHandle&, bool) {};
  // The phrase the next stop removes from the end of its transcript.
  void (*set_trailing_wake_phrase)(const AppHandle&, const std::string& phrase) =
      [](const AppHandle&, const std::string&) {};

  // ---- overlay ----
  void (*show_recording_overlay_if_enabled)(const AppHandle&) = [](const AppHandle&) {};
  void (*hide_overlay_when_idle)(const AppHandle&) = [](const AppHandle&) {};
  bool (*has_pending_result)(const AppHandle&) = [](const AppHandle&) { return false; };

  // ---- language model ----
  LlmSettingsView (*load_llm_settings)(const AppHandle&) = [](const AppHandle&) {
    return LlmSettingsView{};
  };
  // Stores the wake phrase of prompt mode `index` (load, change, save of
  // llm_connect.json); the error text of the save.
  Result<void> (*save_llm_mode_wake_word)(const AppHandle&, size_t index,
                                          const std::string& word) =
      [](const AppHandle&, size_t, const std::string&) -> Result<void> {
    return Error("language-model settings are not available");
  };
  // Makes prompt mode `index` the active one (with or without the flash).
  void (*switch_active_mode)(const AppHandle&, size_t index, bool flash) =
      [](const AppHandle&, size_t, bool) {};
  // Transforms the selection with prompt mode `index` (runs its own guard).
  void (*start_selection_transform)(const AppHandle&, size_t index) = [](const AppHandle&,
                                                                         size_t) {};

  // ---- wake-word listener ----
  void (*start_wake_word_listener)(const AppHandle&) = [](const AppHandle&) {};
  void (*stop_wake_word_listener)(const AppHandle&) = [](const AppHandle&) {};
  bool (*wake_word_listener_active)(const AppHandle&) = [](const AppHandle&) { return false; };

  // ---- shell ----
  // Ends the process with the code.
  void (*request_exit)(const AppHandle&, int code) = &defaults::request_exit;

  // ---- threads ----
  // Runs `work` off the calling thread: at once on a worker thread for a
  // zero delay (the start, stop and paste-last actions), otherwise as a
  // delayed task of the application's runner (the notices and the later
  // overlay hide). Tests run it inline.
  void (*run_later)(const AppHandle&, std::chrono::milliseconds delay,
                    std::function<void()> work) = &defaults::run_later;
};

// Stores the record (replacing an earlier one). Call before the polling
// thread starts.
void set_shortcut_dependencies(const AppHandle& app, const ShortcutDependencies& deps);

// The stored record; the defaults when none is stored.
const ShortcutDependencies& shortcut_dependencies(const AppHandle& app);

// Runs `work` through shortcut_dependencies(app).run_later with no delay.
void spawn_worker(const AppHandle& app, std::function<void()> work);


}  // namespace quorril::shortcuts
