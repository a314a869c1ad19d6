// What the recording pipeline needs of the other subsystems, each behind a
// small interface registered in the application state. The shell registers
// the real implementations; tests register fakes. When one is missing the
// pipeline uses the fallback described beside it, so a dictation still runs
// (the text passes unchanged, the language-model modes fall back to the raw
// transcript as for a failed model call).
//
// Thread safety: implementations are called from the pipeline's threads (the
// stop worker, the chunk worker, the preview thread) and must be thread-safe.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/chunking.h"
#include "pipeline/types.h"
#include "core/app.h"
#include "core/result.h"
#include "engine/engine.h"
#include "formatting_rules/types.h"
#include "stats/stats.h"

namespace quorril::audio {

// ---- transcription engine -------------------------------------------------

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

// Locates and loads the engine (model directory, optional tokenizer).
// Fallback: the shipped model through the transcription engine.
class EngineProvider {
 public:
  virtual ~EngineProvider() = default;
  virtual Result<std::filesystem::path> resolve_model_dir(const AppHandle& app) = 0;
  virtual std::optional<std::filesystem::path> find_tokenizer(const AppHandle& app) = 0;
  virtual Result<std::unique_ptr<TranscriptionEngine>> load_engine(
      const std::filesystem::path& model_dir,
      const std::optional<std::filesystem::path>& tokenizer) = 0;
};

// ---- text correction and formatting -----------------------------------------

struct HighlightSpan {
  size_t start = 0;
  size_t end = 0;
};

struct HighlightedText {
  std::string text;
  std::vector<HighlightSpan> highlights;
};

// The formatting area's record: the pipeline loads it once per text and
// hands it back.
using FormattingSettings = formatting::FormattingSettings;

// Fallback: the stored formatting rules and their highlights.
class Formatting {
 public:
  virtual ~Formatting() = default;
  virtual Result<FormattingSettings> load_formatting_settings(const AppHandle& app) = 0;
  virtual FormattingSettings default_formatting_settings() = 0;
  virtual std::string apply_formatting_rules(const std::string& text,
                                             const FormattingSettings& settings) = 0;
  virtual HighlightedText compute_highlights(const std::string& text,
                                             const FormattingSettings& settings,
                                             const std::vector<std::string>& dictionary_words) = 0;
};

// ---- audio capture and sound --------------------------------------------------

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

// The shell registers the audio area's services. Fallback: its recordings
// directory, resampler, hesitation removal and output volume restore; no
// sounds and no capture ("no audio capture is available").
class AudioServices {
 public:
  virtual ~AudioServices() = default;
  virtual Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app) = 0;
  virtual Result<void> cleanup_recordings(const AppHandle& app) = 0;
  virtual void warm_up_sound_output(const AppHandle& app) = 0;
  virtual void play_sound(const AppHandle& app, Sound sound) = 0;
  virtual Result<std::unique_ptr<Capture>> open_capture(const AppHandle& app,
                                                        CaptureRequest request) = 0;
  virtual std::vector<float> resample_to_model_rate(const std::vector<float>& samples,
                                                    uint32_t rate) = 0;
  virtual std::string clean_transcript(const std::string& text, bool remove_hesitations) = 0;
  // Puts back an output volume left lowered (the exit hook).
  virtual void restore_output_volume(const AppHandle& app) = 0;
};

// ---- language model -------------------------------------------------------------

// Fallback: every request fails with "Language-model post-processing is not
// available", so the modes deliver the raw transcript.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // Starts loading the model of the mode in the background; never waits.
  virtual void warmup(const AppHandle& app, ProcessingMode mode) = 0;
  virtual Result<std::string> run_active_prompt_mode(const AppHandle& app,
                                                     const std::string& text) = 0;
  virtual Result<std::string> command_mode(const AppHandle& app, const std::string& system_prompt,
                                           const std::string& user_message) = 0;
  // The name of the active prompt mode when prompt mode is active.
  virtual std::optional<std::string> active_prompt_name(const AppHandle& app) = 0;
};

// ---- overlay, tray and result panel ----------------------------------------------

struct PendingResult {
  std::string text;
  std::string mode;  // "standard", "llm", "command"
  std::optional<std::string> prompt_name;
};

// Fallback: no overlay; overlay_after_recording_stop sends "mic-level" 0 to
// every window and "preview-reset" when the overlay window exists.
class OverlayControl {
 public:
  virtual ~OverlayControl() = default;
  virtual void show_recording_overlay_if_enabled(const AppHandle& app) = 0;
  virtual void hide_overlay_when_idle(const AppHandle& app) = 0;
  virtual void hide_recording_overlay(const AppHandle& app) = 0;
  virtual void show_overlay_notice(const AppHandle& app, const std::string& event,
                                   const std::string& text) = 0;
  // "mic-level" 0, listener resumed, idle tray, "preview-reset", overlay
  // hidden in "recording" mode unless a result waits.
  virtual void overlay_after_recording_stop(const AppHandle& app) = 0;
  virtual void reset_mic_level(const AppHandle& app) = 0;
  virtual void set_tray_recording(const AppHandle& app, bool recording) = 0;
  virtual void emit_preview_reset(const AppHandle& app) = 0;
  virtual bool has_pending_result(const AppHandle& app) = 0;
  virtual bool should_show_result_panel(const AppHandle& app, const std::string& kind,
                                        const std::string& text) = 0;
  virtual void show_result_panel(const AppHandle& app, const PendingResult& result) = 0;
};

// ---- history and usage statistics -------------------------------------------------

// Fallback: the history and statistics stores (edits send "history-updated").
class HistoryAndStats {
 public:
  virtual ~HistoryAndStats() = default;
  // Adds the newest entry; returns its id.
  virtual Result<int64_t> add_history_entry(const AppHandle& app, const std::string& text) = 0;
  // Replaces the text of entry `id`; false when it is gone.
  virtual Result<bool> edit_history_entry(const AppHandle& app, int64_t id,
                                          const std::string& text) = 0;
  // The one statistics update of a dictation (checked arithmetic, the monthly
  // window, "stats_updated").
  virtual Result<void> record_dictation(const AppHandle& app,
                                        const stats::DictationMeasure& measure) = 0;
};

// ---- shortcut system --------------------------------------------------------------

// Fallback: no wait, nothing to clear.
class ShortcutHooks {
 public:
  virtual ~ShortcutHooks() = default;
  // Waits until Ctrl, Shift, Alt and both Windows keys are up (at most 2 s).
  virtual void wait_for_modifiers_released(const AppHandle& app) = 0;
  // Sets the recording trigger to none.
  virtual void clear_recording_trigger(const AppHandle& app) = 0;
};

// The registered implementation of each, or the fallback.
std::shared_ptr<EngineProvider> engine_provider(const AppHandle& app);
std::shared_ptr<Formatting> formatting(const AppHandle& app);
std::shared_ptr<AudioServices> audio_services(const AppHandle& app);
std::shared_ptr<LanguageModel> language_model(const AppHandle& app);
std::shared_ptr<OverlayControl> overlay_control(const AppHandle& app);
std::shared_ptr<ShortcutHooks> shortcut_hooks(const AppHandle& app);
std::shared_ptr<HistoryAndStats> history_and_stats(const AppHandle& app);

// Sends an event meant for the overlay: to every window, only when the
// "recording_overlay" window exists (a failure is ignored).
void emit_to_overlay(const AppHandle& app, const std::string& event, const nlohmann::json& payload);

}  // namespace quorril::audio
