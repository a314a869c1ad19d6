/*
 * Connects the recording pipeline to the audio functions by filling a table of callbacks. Opening
 * a capture builds the recorder options, opens the recorder and wraps it in an object that also
 * holds the lowered output volume. While recording, the recorder passes samples to a sink, which
 * feeds the chunker. A wake-word stop takes another path: it hops to a background worker, resets
 * the shortcut state and then stops the session through the pipeline.
 */
#include "app/audio_services.h"

#include "pipeline/audio.h"
#include "pipeline/chunking.h"
#include "audio/clean_recording.h"
#include "audio/helpers.h"
#include "audio/output_volume/output_volume.h"
#include "audio/recorder.h"
#include "audio/sound.h"
#include "shortcuts/state.h"
#include "core/worker_threads.h"

namespace quorril::audio {

class ChunkerSink final : public RecorderSink {
 public:
  ChunkerSink(ChunkSender sender, uint32_t rate, std::shared_ptr<SharedPreviewSnapshot> preview)
      : chunker_(std::move(sender), rate, std::move(preview)) {}
  // The chunker's step receives only the loudness, so the samples must already be in its buffer
  // when it runs.
  void on_level_tick(std::span<const float> samples, float rms) override {
    chunker_.buffer.insert(chunker_.buffer.end(), samples.begin(), samples.end());
    chunker_.step(rms);
  }
  void on_input_end(std::span<const float> samples) override {
    chunker_.buffer.insert(chunker_.buffer.end(), samples.begin(), samples.end());
    chunker_.finish();
  }

 private:
  StandardChunker chunker_;
};

std::shared_ptr<RecorderSink> make_chunker_sink(ChunkSender sender, uint32_t sample_rate,
                                                std::shared_ptr<SharedPreviewSnapshot> preview) {
  return std::make_shared<ChunkerSink>(std::move(sender), sample_rate, std::move(preview));
}

namespace {

// What the wake-word auto-stop does: the toggle and the trigger are cleared,
// then the session is stopped as by the stop shortcut.
void auto_stop_recording(const AppHandle& app) {
  // Without a registered shortcut state this step is skipped, and the stop still goes ahead.
  if (auto s = app.state().get<shortcuts::ShortcutState>()) s->toggle_active = false;
  pipeline_dependencies(app).clear_recording_trigger(app);
  (void)stop_and_transcribe(app);
}

class RecordingCapture final : public Capture {
 public:
  RecordingCapture(AppHandle app, std::unique_ptr<AudioCapture> capture)
      : app_(std::move(app)), capture_(std::move(capture)) {}
  // The lowering is put back first, then the stream and the thread are let go.
  ~RecordingCapture() override { restore_lowered_output(app_, lowered_); }

  uint32_t sample_rate() const override { return capture_->sample_rate(); }
  Result<void> start() override { return capture_->start(); }
  void lower_output(uint8_t percent) override { lowered_ = lower_output_volume(app_, percent); }
  void release_stream() override { capture_->release_stream(); }
  // Order matters: the stream is released, then the recorder thread joined, and only then is the
  // WAV file finalized. The join's result is dropped, so the caller sees only the outcome of
  // finalizing.
  Result<void> finalize() override {
    capture_->release_stream();
    (void)capture_->join_thread();
    return capture_->finalize_wav();
  }
  void restore_output() override { restore_lowered_output(app_, lowered_); }

 private:
  // Declared before capture_, so it is destroyed after it and the handle outlives the recorder.
  AppHandle app_;
  std::unique_ptr<AudioCapture> capture_;
  // Empty until lower_output runs. The destructor also passes it on, so a capture dropped without
  // restore_output still gets its volume restored.
  std::optional<LoweredOutput> lowered_;
};

Result<CapturePtr> open_recording_capture(const AppHandle& app, CaptureRequest request) {
  CaptureOptions options;
  if (request.chunks) {
    // The chunker needs the sample rate, which arrives only when this factory is called. With no
    // chunk sender, no factory is set.
    options.make_sink = [chunks = std::move(request.chunks), preview = request.preview](
                            uint32_t rate) { return make_chunker_sink(chunks, rate, preview); };
  }
  options.wake_word = request.wake_word_started;
  // The recorder lives in the session state of this context: it holds the
  // handle weakly. The stop joins the recorder thread, so it runs on a
  // background worker.
  options.on_auto_stop = [weak = app.weak()] {
    // The job captures a strong handle, keeping the context alive until it has run; if the context
    // is already gone, nothing is queued.
    if (auto a = weak.lock()) (void)run_in_background(*a, [app = *a] { auto_stop_recording(app); });
  };
  auto capture = audio::open_capture(app, request.wav_path, std::move(options));
  if (!capture.ok()) return std::move(capture).error();
  return CapturePtr(new RecordingCapture(app, std::move(capture).value()));
}

Result<void> cleanup_unused_recordings(const AppHandle& app) {
  // A recording started meanwhile keeps its file.
  std::optional<std::string> in_use;
  if (auto st = app.state().get<AudioState>()) {
    std::lock_guard lock(st->file_name_mu);
    // The name is copied under the lock, which is released before the cleanup starts. With no
    // audio state, no file is exempted.
    in_use = st->file_name;
  }
  return audio::cleanup_recordings(app, in_use);
}

}  // namespace

void add_audio_entries(PipelineDependencies& deps) {
  deps.ensure_recordings_dir = [](const AppHandle& a) { return audio::ensure_recordings_dir(a); };
  deps.cleanup_recordings = &cleanup_unused_recordings;
  deps.warm_up_sound_output = [](const AppHandle& a) { audio::warm_up_sound_output(a); };
  deps.play_sound = [](const AppHandle& a, Sound sound) {
    audio::play_sound(a, sound == Sound::Start ? FeedbackSound::Start : FeedbackSound::Stop);
  };
  deps.open_capture = &open_recording_capture;
  deps.resample_to_model_rate = [](const AppHandle&, const std::vector<float>& samples,
                                   uint32_t rate) {
    return audio::resample_to_model_rate(samples, rate);
  };
  deps.clean_transcript = [](const AppHandle&, const std::string& text, bool remove) {
    return audio::clean_transcript(text, remove);
  };
  deps.restore_output_volume = [](const AppHandle& a) { audio::restore_output_volume(a); };
}

}  // namespace quorril::audio
