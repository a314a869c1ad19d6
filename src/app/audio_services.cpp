#include "app/audio_services.h"

#include "pipeline/audio.h"
#include "pipeline/chunking.h"
#include "audio/clean_recording.h"
#include "audio/helpers.h"
#include "audio/output_volume/output_volume.h"
#include "audio/recorder.h"
#include "audio/sound.h"
#include "shortcuts/state.h"

namespace quorril::audio {

class ChunkerSink final : public RecorderSink {
 public:
  ChunkerSink(ChunkSender sender, uint32_t rate, std::shared_ptr<SharedPreviewSnapshot> preview)
      : chunker_(std::move(sender), rate, std::move(preview)) {}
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
  if (auto s = app.state().get<shortcuts::ShortcutState>()) s->toggle_active = false;
  shortcut_hooks(app)->clear_recording_trigger(app);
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
  Result<void> finalize() override {
    capture_->release_stream();
    (void)capture_->join_thread();
    return capture_->finalize_wav();
  }
  void restore_output() override { restore_lowered_output(app_, lowered_); }

 private:
  AppHandle app_;
  std::unique_ptr<AudioCapture> capture_;
  std::optional<LoweredOutput> lowered_;
};

class RecordingAudioServices final : public AudioServices {
 public:
  Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app) override {
    return audio::ensure_recordings_dir(app);
  }
  Result<void> cleanup_recordings(const AppHandle& app) override {
    // A recording started meanwhile keeps its file.
    std::optional<std::string> in_use;
    if (auto st = app.state().get<AudioState>()) {
      std::lock_guard lock(st->file_name_mu);
      in_use = st->file_name;
    }
    return audio::cleanup_recordings(app, in_use);
  }
  void warm_up_sound_output(const AppHandle& app) override { audio::warm_up_sound_output(app); }
  void play_sound(const AppHandle& app, Sound sound) override {
    audio::play_sound(app, sound == Sound::Start ? FeedbackSound::Start : FeedbackSound::Stop);
  }
  Result<std::unique_ptr<Capture>> open_capture(const AppHandle& app,
                                                CaptureRequest request) override {
    CaptureOptions options;
    if (request.chunks) {
      options.make_sink = [chunks = std::move(request.chunks), preview = request.preview](
                              uint32_t rate) { return make_chunker_sink(chunks, rate, preview); };
    }
    options.wake_word = request.wake_word_started;
    options.on_auto_stop = [app] { auto_stop_recording(app); };
    auto capture = audio::open_capture(app, request.wav_path, std::move(options));
    if (!capture.ok()) return std::move(capture).error();
    return std::unique_ptr<Capture>(new RecordingCapture(app, std::move(capture).value()));
  }
  std::vector<float> resample_to_model_rate(const std::vector<float>& samples,
                                            uint32_t rate) override {
    return audio::resample_to_model_rate(samples, rate);
  }
  std::string clean_transcript(const std::string& text, bool remove_hesitations) override {
    return audio::clean_transcript(text, remove_hesitations);
  }
  void restore_output_volume(const AppHandle& app) override { audio::restore_output_volume(app); }
};

}  // namespace

std::shared_ptr<AudioServices> make_audio_services() {
  return std::make_shared<RecordingAudioServices>();
}

}  // namespace quorril::audio
