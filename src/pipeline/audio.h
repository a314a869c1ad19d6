// The recording session: its process-wide state (AudioState), start, stop,
// cancel, paste-last, the model cache, and the transcription of WAV files.
//
// Threads: begin_recording, stop_and_transcribe and cancel_audio_recording
// run on the caller's thread (never the user-interface thread: they wait for
// the recorder, the chunk worker and the paste). Per recording they start the
// chunk worker, the recorder thread (inside the capture) and, with the
// streaming preview on, the "streaming-preview" thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "pipeline/chunk_worker.h"
#include "pipeline/dependencies.h"
#include "pipeline/types.h"
#include "clipboard/clipboard.h"
#include "core/app.h"
#include "core/result.h"

namespace quorril::settings {
struct AppSettings;
}

namespace quorril::audio {

// One running capture.
struct ActiveRecorder {
  AppHandle app;
  std::unique_ptr<Capture> capture;
  std::optional<std::chrono::steady_clock::time_point> started;
  uint64_t claim = 0;  // the start's claim on the session (see AudioState::claim)
};

struct AudioState {
  // The stop flag of the preview thread in streaming_thread (replaced by each
  // start); swapped under streaming_thread_mu.
  std::shared_ptr<std::atomic<bool>> streaming_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedPreviewSnapshot> preview_snapshot =
      std::make_shared<SharedPreviewSnapshot>();
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);

  std::mutex recorder_mu;
  std::optional<ActiveRecorder> recorder;

  std::mutex engine_mu;
  std::unique_ptr<TranscriptionEngine> engine;

  std::mutex file_name_mu;
  std::optional<std::string> file_name;

  std::mutex pending_wake_phrase_mu;
  std::optional<std::string> pending_wake_phrase;

  std::mutex streaming_thread_mu;
  std::optional<std::thread> streaming_thread;

  std::mutex chunk_pipeline_mu;
  std::unique_ptr<ChunkPipeline> chunk_pipeline;

  std::atomic<uint64_t> session_generation{0};
  // Raised by every recording start: the chunk worker of an older recording
  // emits no more events.
  std::atomic<uint64_t> chunk_pipeline_generation{0};
  std::atomic<ProcessingMode> processing_mode{ProcessingMode::Standard};
  std::atomic<bool> wake_word_started{false};
  std::atomic<bool> active{false};

  // Non-zero from the moment a start claims the session until the recorder
  // it installed is taken by a stop or cancel, or the start fails. A second
  // start is refused while it is held, so a running dictation is never lost
  // to it. Starts during the delivery of an earlier stop are allowed.
  std::atomic<uint64_t> claim{0};
  // Where the claims and the recording files' sequence numbers come from.
  std::atomic<uint64_t> claim_counter{0};
  std::atomic<uint64_t> recording_file_counter{0};
  // One paste-last at a time: raised by its starter, lowered by
  // paste_last_transcription at its end.
  std::atomic<bool> paste_last_running{false};

  ~AudioState();
};

// The registered AudioState (registered on first call).
std::shared_ptr<AudioState> audio_state(const AppHandle& app);

enum class RecorderInstallError {
  AlreadyRecording,
  RecordingsDirFailed,
  CaptureFailed,
  StartFailed,
  Superseded
};

// Starts a session; true once the recorder is installed, false when the
// start was refused (a session runs) or failed (reported here).
bool begin_recording(const AppHandle& app, ProcessingMode mode);
// The capture's sample rate, or why the installation failed.
std::variant<uint32_t, RecorderInstallError> install_recorder(const AppHandle& app,
                                                              uint64_t generation, uint64_t claim);
// "None", "Standard", "Llm", "Command".
const char* fmt_recording_mode(uint8_t trigger);

std::optional<std::filesystem::path> stop_and_transcribe(const AppHandle& app);
Result<void> finalize_recording(ActiveRecorder& recorder, bool play_stop_sound);
void cancel_audio_recording(const AppHandle& app);
void paste_last_transcription(const AppHandle& app, const std::string& text);

// Makes sure AudioState's engine slot holds the loaded engine.
Result<void> get_or_load_model(const AppHandle& app);

// Whether a recorder is installed right now (read under the session's lock).
bool recorder_installed(const AppHandle& app);

// Transcribes a short segment (16 kHz mono) with the session's engine, the
// dictionary's words boosted, loading the model first when needed; the text
// as the engine gave it. Holds the engine lock for the run.
Result<std::string> transcribe_segment(const AppHandle& app, const std::vector<float>& samples);

// The outcome of a WAV file transcription.
struct Cancelled {};
using WavOutcome = std::variant<std::string, Cancelled, Error>;
WavOutcome read_wav_samples(const AppHandle& app, const std::filesystem::path& path,
                            std::shared_ptr<std::atomic<bool>> cancel);
WavOutcome transcribe_wav_file(const AppHandle& app, const std::filesystem::path& path,
                               std::shared_ptr<std::atomic<bool>> cancel);

// The exit hook: releases the shared input session (letting go of any key
// it holds) and puts back an output volume left lowered.
void shutdown_input_session(const AppHandle& app);

// The paste settings of the settings record.
clipboard::PasteOptions paste_options(const settings::AppSettings& settings);

// Removes a trailing wake phrase (and up to two words after it) from the
// text, comparing words after normalisation with a small edit distance.
// Returns the trimmed text when nothing matches.
std::string strip_trailing_wake_phrase_text(const std::string& text, const std::string& phrase);

}  // namespace quorril::audio
