// What the shortcut system, the command-line dispatch and the wake-word
// commands need of other subsystems, as plain functions registered in the
// application state. The shell wires the real ones at start-up
// (install_live_neighbours in live/live.h); tests set exactly what they need.
// Each default is harmless: recordings do not start, the language-model
// settings read as never set up (every mode guard blocks), worker threads are
// detached std::threads.
//
// Fill it before the polling thread starts; it is read without a lock.
#pragma once

#include <atomic>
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

struct Neighbours {
  // ---- recording pipeline ----
  // Starts a session in the processing mode; returns once the recorder is
  // installed (true) or the start was refused or failed (false; it reports
  // its own failures).
  std::function<bool(const AppHandle&, ProcessingMode mode)> begin_recording =
      [](const AppHandle&, ProcessingMode) { return false; };
  // Stops, transcribes and delivers; whether a session was active.
  std::function<bool(const AppHandle&)> stop_and_transcribe = [](const AppHandle&) {
    return false;
  };
  // Discards the session without transcribing it.
  std::function<void(const AppHandle&)> cancel_audio_recording = [](const AppHandle&) {};
  // Thread body of the paste-last thread; must lower *paste_last_in_progress
  // at its end.
  std::function<void(const AppHandle&, const std::string&)> paste_last_transcription;
  // The one-paste-at-a-time flag the paste-last thread clears.
  std::atomic<bool>* paste_last_in_progress = nullptr;
  // Whether a recording is installed (the wake-word phrases read it).
  std::function<bool(const AppHandle&)> recording_active = [](const AppHandle&) { return false; };
  // The session's flag of a recording started by a wake phrase.
  std::function<void(const AppHandle&, bool)> set_wake_word_started = [](const AppHandle&, bool) {};
  // The phrase the next stop removes from the end of its transcript.
  std::function<void(const AppHandle&, const std::string&)> set_trailing_wake_phrase =
      [](const AppHandle&, const std::string&) {};

  // ---- overlay ----
  std::function<void(const AppHandle&)> show_recording_overlay_if_enabled = [](const AppHandle&) {};
  std::function<void(const AppHandle&)> hide_overlay_when_idle = [](const AppHandle&) {};
  std::function<bool(const AppHandle&)> has_pending_result = [](const AppHandle&) { return false; };

  // ---- language model ----
  std::function<LlmSettingsView(const AppHandle&)> load_llm_settings = [](const AppHandle&) {
    return LlmSettingsView{};
  };
  // Stores the wake phrase of prompt mode `index` (load, change, save of
  // llm_connect.json); the error text of the save.
  std::function<Result<void>(const AppHandle&, size_t index, const std::string& word)>
      save_llm_mode_wake_word = [](const AppHandle&, size_t, const std::string&) -> Result<void> {
    return Error("language-model settings are not available");
  };
  // Makes prompt mode `index` the active one (with or without the flash).
  std::function<void(const AppHandle&, size_t index, bool flash)> switch_active_mode =
      [](const AppHandle&, size_t, bool) {};
  // Transforms the selection with prompt mode `index` (runs its own guard).
  std::function<void(const AppHandle&, size_t index)> start_selection_transform =
      [](const AppHandle&, size_t) {};

  // ---- wake-word listener ----
  std::function<void(const AppHandle&)> start_wake_word_listener = [](const AppHandle&) {};
  std::function<void(const AppHandle&)> stop_wake_word_listener = [](const AppHandle&) {};
  std::function<bool(const AppHandle&)> wake_word_listener_active = [](const AppHandle&) {
    return false;
  };

  // ---- shell ----
  // Ends the process with the code (default: the registered AppControl).
  std::function<void(const AppHandle&, int code)> request_exit;

  // ---- threads ----
  // Runs `work` on a new short-lived thread (tests run it inline).
  std::function<void(std::function<void()> work)> spawn;
};

// The registered Neighbours, registering defaults on first use.
Neighbours& neighbours(const AppHandle& app);

// Runs `work` through neighbours(app).spawn.
void spawn_worker(const AppHandle& app, std::function<void()> work);

}  // namespace quorril::shortcuts
