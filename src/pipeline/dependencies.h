// What the recording pipeline needs of the areas around it: the engine that
// transcribes, the audio area's capture and sounds, the language model, the
// overlay and tray, the history and statistics stores, and the shortcut
// system. The application fills the record once at start-up (src/app);
// tests set exactly the entries they need.
//
// Every entry is a plain function whose first argument is the application
// handle, so a record stored in the handle's registry never keeps that
// handle alive. An entry left at its default answers harmlessly: the
// shipped model, the stored formatting rules, history and statistics, the
// audio area's recordings directory, resampler, hesitation removal and
// volume restore,
// no sounds and no capture ("no audio capture is available"), every
// language-model request failing (the modes then deliver the raw
// transcript), no overlay, no shortcut system.
//
// Thread safety: the entries are called from the pipeline's threads (the
// stop worker, the chunk worker, the preview thread) and must be
// thread-safe. The record is stored before those threads start and not
// changed afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/result.h"
#include "engine/engine.h"
#include "formatting_rules/types.h"
#include "pipeline/chunking.h"
#include "pipeline/types.h"
#include "stats/stats.h"

namespace quorril::audio {

// ---- what the entries exchange ---------------------------------------------------

// A word of a transcript with the lowest confidence of its tokens.
using TimedWord = engine::TimedWord;

struct Transcript {
  std::string text;  // may carry white space at either end
  std::vector<TimedWord> words;
};

// The loaded engine. Used only under the engine mutex of AudioState.
class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;
  virtual bool has_loaded_model() const = 0;
  // Replaces the words to favour; does nothing when unchanged.
  virtual void set_boost_words(const std::vector<std::string>& words) = 0;
  // 16 kHz mono samples to text.
  virtual Result<Transcript> transcribe(const std::vector<float>& samples) = 0;
};

enum class Sound { Start, Stop };

// What a capture is opened with: the WAV file, the chunk queue's sending end
// (empty: no chunker), the preview snapshot and busy flag (only with the
// streaming preview on) and whether a wake phrase started the session.
struct CaptureRequest {
  std::filesystem::path wav_path;
  ChunkSender chunks;
  std::shared_ptr<SharedPreviewSnapshot> preview;
  std::shared_ptr<std::atomic<bool>> busy;
  bool wake_word_started = false;
};

// One open capture: the input stream built (not started), the WAV file
// created and the recorder thread running. The recorder thread feeds a
// StandardChunker when the request had a sender and finishes it when the
// stream's channel closes.
class Capture {
 public:
  virtual ~Capture() = default;  // releases what is left; does not wait
  virtual uint32_t sample_rate() const = 0;
  // Starts the input stream ("Failed to start stream" with the cause).
  virtual Result<void> start() = 0;
  // Lowers the system output volume for this recording (percent).
  virtual void lower_output(uint8_t percent) = 0;
  // Releases the input stream; the capture ends, the recorder thread drains.
  virtual void release_stream() = 0;
  // Waits for the recorder thread and finalises the WAV file ("Failed to
  // finalize WAV file" with the writer's error).
  virtual Result<void> finalize() = 0;
  // Puts a lowered output volume back.
  virtual void restore_output() = 0;
};

struct PendingResult {
  std::string text;
  std::string mode;  // "standard", "llm", "command"
  std::optional<std::string> prompt_name;
};

using EnginePtr = std::unique_ptr<TranscriptionEngine>;
using CapturePtr = std::unique_ptr<Capture>;
using OptionalPath = std::optional<std::filesystem::path>;

// Sends an event meant for the overlay: to every window, only when the
// "recording_overlay" window exists (a failure is ignored).
void emit_to_overlay(const AppHandle& app, const std::string& event, const nlohmann::json& payload);

// The defaults that are more than one line, defined in dependencies.cpp.
namespace defaults {
Result<std::filesystem::path> resolve_model_dir(const AppHandle& app);
OptionalPath find_tokenizer(const AppHandle& app);
Result<EnginePtr> load_engine(const AppHandle& app, const std::filesystem::path& model_dir,
                              const OptionalPath& tokenizer);
Result<formatting::FormattingSettings> load_formatting_settings(const AppHandle& app);
std::string apply_formatting_rules(const AppHandle& app, const std::string& text,
                                   const formatting::FormattingSettings& settings);
Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app);
Result<void> cleanup_recordings(const AppHandle& app);
std::vector<float> resample_to_model_rate(const AppHandle& app, const std::vector<float>& samples,
                                          uint32_t rate);
std::string clean_transcript(const AppHandle& app, const std::string& text,
                             bool remove_hesitations);
void restore_output_volume(const AppHandle& app);
void show_overlay_notice(const AppHandle& app, const std::string& event, const std::string& text);
void overlay_after_recording_stop(const AppHandle& app);
void reset_mic_level(const AppHandle& app);
void emit_preview_reset(const AppHandle& app);
Result<int64_t> add_history_entry(const AppHandle& app, const std::string& text);
Result<bool> edit_history_entry(const AppHandle& app, int64_t id, const std::string& text);
Result<void> record_dictation(const AppHandle& app, const stats::DictationMeasure& measure);
}  // namespace defaults

struct PipelineDependencies {
  // ---- transcription engine ----
  // Locates the model directory and the optional tokenizer, and loads the
  // engine from them.
  Result<std::filesystem::path> (*resolve_model_dir)(const AppHandle&) =
      &defaults::resolve_model_dir;
  OptionalPath (*find_tokenizer)(const AppHandle&) = &defaults::find_tokenizer;
  Result<EnginePtr> (*load_engine)(const AppHandle&, const std::filesystem::path& model_dir,
                                   const OptionalPath& tokenizer) = &defaults::load_engine;

  // ---- formatting rules ----
  // The stored rules, loaded once per text and handed back.
  Result<formatting::FormattingSettings> (*load_formatting_settings)(const AppHandle&) =
      &defaults::load_formatting_settings;
  std::string (*apply_formatting_rules)(const AppHandle&, const std::string& text,
                                        const formatting::FormattingSettings& settings) =
      &defaults::apply_formatting_rules;

  // ---- audio capture and sound ----
  Result<std::filesystem::path> (*ensure_recordings_dir)(const AppHandle&) =
      &defaults::ensure_recordings_dir;
  Result<void> (*cleanup_recordings)(const AppHandle&) = &defaults::cleanup_recordings;
  void (*warm_up_sound_output)(const AppHandle&) = [](const AppHandle&) {};
  void (*play_sound)(const AppHandle&, Sound) = [](const AppHandle&, Sound) {};
  Result<CapturePtr> (*open_capture)(const AppHandle&, CaptureRequest request) =
      [](const AppHandle&, CaptureRequest) -> Result<CapturePtr> {
    return Error("no audio capture is available");
  };
  std::vector<float> (*resample_to_model_rate)(const AppHandle&, const std::vector<float>& samples,
                                               uint32_t rate) = &defaults::resample_to_model_rate;
  std::string (*clean_transcript)(const AppHandle&, const std::string& text,
                                  bool remove_hesitations) = &defaults::clean_transcript;
  // Puts back an output volume left lowered (the exit step).
  void (*restore_output_volume)(const AppHandle&) = &defaults::restore_output_volume;

  // ---- language model ----
  // Starts loading the model of the mode in the background; never waits.
  void (*warmup_language_model)(const AppHandle&, ProcessingMode) = [](const AppHandle&,
                                                                       ProcessingMode) {};
  Result<std::string> (*run_active_prompt_mode)(const AppHandle&, const std::string& text) =
      [](const AppHandle&, const std::string&) -> Result<std::string> {
    return Error("Language-model post-processing is not available");
  };
  Result<std::string> (*command_mode)(const AppHandle&, const std::string& system_prompt,
                                      const std::string& user_message) =
      [](const AppHandle&, const std::string&, const std::string&) -> Result<std::string> {
    return Error("Language-model post-processing is not available");
  };
  // The name of the active prompt mode when prompt mode is active.
  std::optional<std::string> (*active_prompt_name)(const AppHandle&) = [](const AppHandle&) {
    return std::optional<std::string>();
  };

  // ---- overlay, tray and result panel ----
  void (*show_recording_overlay_if_enabled)(const AppHandle&) = [](const AppHandle&) {};
  void (*hide_overlay_when_idle)(const AppHandle&) = [](const AppHandle&) {};
  void (*hide_recording_overlay)(const AppHandle&) = [](const AppHandle&) {};
  // Default: the event to every window.
  void (*show_overlay_notice)(const AppHandle&, const std::string& event,
                              const std::string& text) = &defaults::show_overlay_notice;
  // "mic-level" 0, listener resumed, idle tray, "preview-reset", overlay
  // hidden in "recording" mode unless a result waits. Default: "mic-level" 0
  // to every window and "preview-reset" when the overlay window exists.
  void (*overlay_after_recording_stop)(const AppHandle&) = &defaults::overlay_after_recording_stop;
  void (*reset_mic_level)(const AppHandle&) = &defaults::reset_mic_level;
  void (*set_tray_recording)(const AppHandle&, bool recording) = [](const AppHandle&, bool) {};
  void (*emit_preview_reset)(const AppHandle&) = &defaults::emit_preview_reset;
  bool (*has_pending_result)(const AppHandle&) = [](const AppHandle&) { return false; };
  bool (*should_show_result_panel)(const AppHandle&, const std::string& kind,
                                   const std::string& text) =
      [](const AppHandle&, const std::string&, const std::string&) { return false; };
  void (*show_result_panel)(const AppHandle&, const PendingResult&) = [](const AppHandle&,
                                                                         const PendingResult&) {};

  // ---- history and usage statistics ----
  // Adds the newest entry; returns its id.
  Result<int64_t> (*add_history_entry)(const AppHandle&, const std::string& text) =
      &defaults::add_history_entry;
  // Replaces the text of entry `id`; false when it is gone.
  Result<bool> (*edit_history_entry)(const AppHandle&, int64_t id, const std::string& text) =
      &defaults::edit_history_entry;
  // The one statistics update of a dictation (checked arithmetic, the monthly
  // window, "stats_updated").
  Result<void> (*record_dictation)(const AppHandle&, const stats::DictationMeasure& measure) =
      &defaults::record_dictation;

  // ---- shortcut system ----
  // Waits until Ctrl, Shift, Alt and both Windows keys are up (at most 2 s).
  void (*wait_for_modifiers_released)(const AppHandle&) = [](const AppHandle&) {};
  // Sets the recording trigger to none.
  void (*clear_recording_trigger)(const AppHandle&) = [](const AppHandle&) {};
};

// Stores the record (replacing an earlier one). Call before the threads that
// read it start.
void set_pipeline_dependencies(const AppHandle& app, const PipelineDependencies& deps);

// The stored record; the defaults when none is stored.
const PipelineDependencies& pipeline_dependencies(const AppHandle& app);

}  // namespace quorril::audio
