// The start-up and reload steps that other subsystems provide, as plain
// functions the shell calls in its fixed order. Each subsystem fills in its
// own entries when it is part of the build (wire_subsystems() in
// subsystems.cpp does that from the libraries linked into the program); an
// entry left empty is skipped with a debug line, so the shell starts and
// stops cleanly at every stage of the build. Registered once in the
// application state; filled before setup runs and not changed afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "core/app.h"
#include "core/result.h"

namespace quorril::app {

struct Subsystems {
  // ---- one-shot runs ----
  // Transcribes a WAV file with the stored (or given) dictionary words.
  // Returns the text (possibly empty) or the error.
  std::function<Result<std::string>(const AppHandle&, const std::filesystem::path& file)>
      transcribe_wav_file;
  // Applies a configuration-export file to the stored configuration; the
  // summary text or the error text (beginning "Error:").
  std::function<Result<std::string>(const AppHandle&, const std::filesystem::path& file,
                                    cli::ImportStrategy strategy)>
      apply_config_import;

  // ---- setup, in the order it calls them ----
  std::function<void(const AppHandle&)> register_model_state;      // Model (transcription engine)
  std::function<void(const AppHandle&)> register_audio_state;      // AudioState
  std::function<void(const AppHandle&)> register_wake_word_state;  // WakeWordState
  std::function<void(const AppHandle&)> register_server_states;    // HttpApiState, SmartMicState
  std::function<void(const AppHandle&)> register_input_session;    // InputSessionState
  std::function<void(const AppHandle&)> preload_engine;  // get_or_load_model (thread body)
  std::function<void(const AppHandle&)> start_shortcut_system;
  std::function<void(const AppHandle&)> start_sound_thread;  // and register SoundManager
  std::function<void(const AppHandle&)> restore_output_volume;
  std::function<void(const AppHandle&, std::string mic_id)> migrate_mic_id;  // thread body
  // Starts the local HTTP API; an error whose kind is "port_in_use" carries
  // "Port {} is already in use".
  std::function<Result<void>(const AppHandle&, uint16_t port)> start_http_api;
  std::function<void(const AppHandle&, uint16_t port)> spawn_smartmic_server;
  std::function<void(const AppHandle&)> start_wake_word_listener;
  std::function<void(const AppHandle&)> stop_wake_word_listener;

  // ---- commands of the command line, in the running instance ----
  std::function<void(const AppHandle&, const cli::CliCommand&)> dispatch;

  // ---- live reload after a forwarded import ----
  std::function<void(const AppHandle&)> reload_shortcut_bindings;
  // Loads the language-model settings and emits "llm-settings-updated".
  std::function<void(const AppHandle&)> emit_llm_settings_updated;

  // ---- exit ----
  // Stops what runs in the background holding the handle: the keyboard
  // poller, the wake-word listener and the sound thread (the servers stop
  // in shutdown_input_session).
  std::function<void(const AppHandle&)> stop_background;
  // Releases the shared input-simulation sessions.
  std::function<void(const AppHandle&)> shutdown_input_session;
};

// The registered Subsystems (registered empty on first use).
Subsystems& subsystems(const AppHandle& app);

// Fills in the entries of the subsystems that are part of this build.
void wire_subsystems(const AppHandle& app);

}  // namespace quorril::app
