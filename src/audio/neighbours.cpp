/*
 * Supplies the recording pipeline with its collaborators: speech engine, formatting, audio
 * devices, language model, overlay, shortcuts, and history with statistics. Each accessor at the
 * end looks for an implementation registered in the application state and otherwise returns a
 * built-in one. Some built-in classes are adapters that forward to the concrete subsystems and
 * convert their types; the others answer with errors, events or nothing, so that callers need no
 * null checks. The state is consulted on every call, so a service registered later takes over from
 * the next call on.
 */
#include "audio/neighbours.h"

#include "audio/audio.h"
#include "audio/clean_recording.h"
#include "audio/helpers.h"
#include "audio/output_volume/output_volume.h"
#include "audio/recorder.h"
#include "audio/sound.h"
#include "core/fs.h"
#include "formatting_rules/highlighter.h"
#include "formatting_rules/formatter.h"
#include "formatting_rules/store.h"
#include "shortcuts/state.h"
#include "engine/engine.h"
#include "history/history.h"
#include "model/model.h"
#include "stats/stats.h"
#include "platform/window.h"

namespace quorril::audio {

namespace {

// The speech engine of subsystem 2, under the pipeline's engine interface.
class ParakeetEngine final : public TranscriptionEngine {
 public:
  explicit ParakeetEngine(engine::SpeechEngine e) : engine_(std::move(e)) {}
  bool has_loaded_model() const override { return engine_.model.has_value(); }
  // Has no effect while no model is loaded, and the words are not remembered for a model loaded
  // later.
  void set_boost_words(const std::vector<std::string>& words) override {
    if (engine_.model) engine::set_boost_words(*engine_.model, words);
  }
  // Converts the engine's result into the pipeline's type: the text and words are moved, not
  // copied, and of each word its text and confidence are carried over. An engine error is passed
  // on unchanged.
  Result<Transcript> transcribe(const std::vector<float>& samples) override {
    auto out = engine::transcribe_samples(engine_, samples);
    if (!out.ok()) return std::move(out).error();
    Transcript t{std::move(out->text), {}};
    for (auto& w : out->words) t.words.push_back({std::move(w.text), w.confidence});
    return t;
  }

 private:
  engine::SpeechEngine engine_;
};

// Forwards model lookup and loading to the model and engine subsystems. A loaded engine is handed
// over inside a ParakeetEngine that the caller owns.
class ShippedModel final : public EngineProvider {
 public:
  Result<std::filesystem::path> resolve_model_dir(const AppHandle& app) override {
    return model::resolve_model_dir(app);
  }
  std::optional<std::filesystem::path> find_tokenizer(const AppHandle& app) override {
    return model::find_model_in_resources(app, "tokenizer.json");
  }
  Result<std::unique_ptr<TranscriptionEngine>> load_engine(
      const std::filesystem::path& dir, const std::optional<std::filesystem::path>& tokenizer) override {
    auto e = engine::load_engine(dir, tokenizer);
    if (!e.ok()) return std::move(e).error();
    return std::unique_ptr<TranscriptionEngine>(new ParakeetEngine(std::move(e).value()));
  }
};

// The formatting rules of subsystem 4.
class StoredFormatting final : public Formatting {
 public:
  // The pipeline passes formatting settings around as an opaque pointer, and this turns it back
  // into the concrete type. The cast is unchecked, so the pointer must come from
  // load_formatting_settings() or default_formatting_settings() of this class. A null pointer
  // stands for the default settings.
  static const formatting::FormattingSettings& of(const FormattingSettings& f) {
    static const formatting::FormattingSettings defaults;
    return f ? *static_cast<const formatting::FormattingSettings*>(f.get()) : defaults;
  }
  Result<FormattingSettings> load_formatting_settings(const AppHandle& app) override {
    auto s = formatting::load_formatting_settings(app);
    if (!s.ok()) return std::move(s).error();
    return FormattingSettings(std::make_shared<formatting::FormattingSettings>(std::move(s).value()));
  }
  FormattingSettings default_formatting_settings() override {
    return std::make_shared<formatting::FormattingSettings>();
  }
  std::string apply_formatting_rules(const std::string& text, const FormattingSettings& settings) override {
    return formatting::apply_formatting_rules(text, of(settings));
  }
  HighlightedText compute_highlights(const std::string& text, const FormattingSettings& settings,
                                     const std::vector<std::string>& words) override {
    auto h = formatting::compute_highlights(text, of(settings), words);
    // Moving the text out leaves the spans untouched, so the loop below can still read them.
    HighlightedText out{std::move(h.text), {}};
    for (const auto& span : h.spans) out.highlights.push_back({span.start, span.end});
    return out;
  }
};

// Feeds the recorder thread's samples to the standard chunker. The chunker is
// built on the first tick, when the capture's rate is known.
class ChunkerSink final : public RecorderSink {
 public:
  ChunkerSink(ChunkSender sender, std::shared_ptr<SharedPreviewSnapshot> preview)
      : sender_(std::move(sender)), preview_(std::move(preview)) {}
  // Has to run before the first tick, because chunker() reads the rate just once, when it builds
  // the chunker. The value is atomic since the thread that opens the capture stores it and the
  // recorder thread loads it.
  void set_rate(uint32_t rate) { rate_.store(rate); }
  void on_level_tick(std::span<const float> samples, float rms) override {
    auto& c = chunker();
    // The samples are appended before step() so that the chunker decides with the audio this rms
    // was measured on.
    c.buffer.insert(c.buffer.end(), samples.begin(), samples.end());
    c.step(rms);
  }
  void on_input_end(std::span<const float> samples) override {
    // When the input ends before the first tick, the chunker is built here, so even a very short
    // recording gets its finish() call.
    auto& c = chunker();
    c.buffer.insert(c.buffer.end(), samples.begin(), samples.end());
    c.finish();
  }

 private:
  StandardChunker& chunker() {
    // Building the chunker moves the sender and the preview into it, so this can happen only once
    // per sink. Both callbacks run on the recorder thread, which is why chunker_ itself needs no
    // lock.
    if (!chunker_) chunker_.emplace(std::move(sender_), rate_.load(), std::move(preview_));
    return *chunker_;
  }
  ChunkSender sender_;
  std::shared_ptr<SharedPreviewSnapshot> preview_;
  // Used if the chunker is built before set_rate() was called.
  std::atomic<uint32_t> rate_{16000};
  std::optional<StandardChunker> chunker_;
};

// The capture of subsystem 3 under the pipeline's interface.
class DeviceCapture final : public RecordingCapture {
 public:
  DeviceCapture(AppHandle app, std::unique_ptr<Capture> c) : app_(std::move(app)), c_(std::move(c)) {}
  uint32_t sample_rate() const override { return c_->sample_rate(); }
  Result<void> start() override { return c_->start(); }
  // The record of the lowering is kept for restore_output(). It stays empty when the level could
  // not be read or set, and the restore then does nothing.
  void lower_output(uint8_t percent) override { lowered_ = lower_output_volume(app_, percent); }
  void release_stream() override { c_->release_stream(); }
  Result<void> finalize() override {
    // The order matters. Releasing the stream closes the sample queue, joining waits until the
    // recorder thread has written what was left in it, and only then can the WAV sizes be filled
    // in. Joining first would block, because the thread keeps waiting for blocks while the stream
    // holds its callback.
    c_->release_stream();
    c_->join_thread();
    auto r = c_->finalize_wav();
    // The capture's own error already reads "Failed to finalize WAV file".
    if (!r.ok() && r.error().cause()) return *r.error().cause();
    return r;
  }
  void restore_output() override { restore_lowered_output(app_, lowered_); }

 private:
  AppHandle app_;
  std::unique_ptr<Capture> c_;
  std::optional<LoweredOutput> lowered_;
};

// Forwards to the audio module's free functions. The audio:: prefix is needed: inside these
// methods the bare name would find the member of the same name instead.
class DeviceAudio final : public AudioServices {
 public:
  Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app) override {
    return audio::ensure_recordings_dir(app);
  }
  Result<void> cleanup_recordings(const AppHandle& app) override {
    // A recording started meanwhile keeps its file.
    std::optional<std::string> in_use;
    // The name is copied under its lock and the lock is released before the cleanup, so the
    // directory work does not block other users of the file name. Without a registered audio state
    // no file is named as in use.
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
  Result<std::unique_ptr<RecordingCapture>> open_capture(const AppHandle& app, CaptureRequest request) override {
    CaptureOptions options;
    std::shared_ptr<ChunkerSink> sink;
    // A sink is attached only when the request carries a chunk sender. Without one the recorder
    // loop collects no samples for chunking.
    if (request.chunks) {
      sink = std::make_shared<ChunkerSink>(std::move(request.chunks), request.preview);
      options.sink = sink;
    }
    options.wake_word = request.wake_word_started;
    // The handler outlives this call, so it captures its own copy of the handle and not the
    // reference.
    AppHandle copy = app;
    options.on_auto_stop = [copy] {
      // The shortcut system's auto-stop: no toggle, no trigger, then stop.
      if (auto keys = copy.state().get<shortcuts::ShortcutState>()) keys->toggle_active.store(false);
      shortcut_hooks(copy)->clear_recording_trigger(copy);
      (void)stop_and_transcribe(copy);
    };
    auto c = audio::open_capture(app, request.wav_path, std::move(options));
    if (!c.ok()) return std::move(c).error();
    // The rate is known only once the device is open. The recorder thread already exists at this
    // point, but the stream is started separately through start(), so the rate is in place before
    // recording begins.
    if (sink) sink->set_rate((*c)->sample_rate());
    return std::unique_ptr<RecordingCapture>(new DeviceCapture(app, std::move(c).value()));
  }
  std::vector<float> resample_to_model_rate(const std::vector<float>& samples, uint32_t rate) override {
    return audio::resample_to_model_rate(samples, rate);
  }
  std::string clean_transcript(const std::string& text, bool remove_hesitations) override {
    return audio::clean_transcript(text, remove_hesitations);
  }
  void restore_output_volume(const AppHandle& app) override { audio::restore_output_volume(app); }
};

// Both processing calls fail with an error, so a caller can tell that the text was not processed.
// Warm-up is accepted silently and no prompt name is reported.
class NoLanguageModel final : public LanguageModel {
 public:
  void warmup(const AppHandle&, ProcessingMode) override {}
  Result<std::string> run_active_prompt_mode(const AppHandle&, const std::string&) override {
    return Error("Language-model post-processing is not available");
  }
  Result<std::string> command_mode(const AppHandle&, const std::string&, const std::string&) override {
    return Error("Language-model post-processing is not available");
  }
  std::optional<std::string> active_prompt_name(const AppHandle&) override { return std::nullopt; }
};

// Draws nothing, but still emits the notice, level and preview events for whoever listens. Both
// queries answer false, so no result is reported as pending and no panel is asked for.
class NoOverlay final : public OverlayControl {
 public:
  void show_recording_overlay_if_enabled(const AppHandle&) override {}
  void hide_overlay_when_idle(const AppHandle&) override {}
  void hide_recording_overlay(const AppHandle&) override {}
  void show_overlay_notice(const AppHandle& app, const std::string& event, const std::string& text) override {
    (void)app.events()->emit_all(event, text);
  }
  void overlay_after_recording_stop(const AppHandle& app) override {
    // The zero level is broadcast in any case, while the preview reset goes through
    // emit_to_overlay() and is dropped when there is no overlay window.
    reset_mic_level(app);
    emit_preview_reset(app);
  }
  void reset_mic_level(const AppHandle& app) override { (void)app.events()->emit_all("mic-level", 0); }
  void set_tray_recording(const AppHandle&, bool) override {}
  void emit_preview_reset(const AppHandle& app) override { emit_to_overlay(app, "preview-reset", nullptr); }
  bool has_pending_result(const AppHandle&) override { return false; }
  bool should_show_result_panel(const AppHandle&, const std::string&, const std::string&) override { return false; }
  void show_result_panel(const AppHandle&, const PendingResult&) override {}
};

// Both hooks return at once, so a caller waiting for released modifiers continues immediately.
class NoShortcuts final : public ShortcutHooks {
 public:
  void wait_for_modifiers_released(const AppHandle&) override {}
  void clear_recording_trigger(const AppHandle&) override {}
};

// The history and statistics stores of subsystem 1.
class StoredRecords final : public HistoryAndStats {
 public:
  Result<int64_t> add_history_entry(const AppHandle& app, const std::string& text) override {
    return history::add_history_entry(app, text);
  }
  Result<bool> edit_history_entry(const AppHandle& app, int64_t id, const std::string& text) override {
    // This interface carries ids as signed values and the store takes them unsigned; a
    // non-negative id keeps its value in the cast.
    return history::edit_history_entry(app, static_cast<uint64_t>(id), text);
  }
  Result<UsageTotals> load_stats(const AppHandle& app) override {
    auto s = stats::load_stats(app);
    if (!s.ok()) return std::move(s).error();
    // The fields are matched by position, so this list has to follow the declaration order of
    // UsageTotals.
    return UsageTotals{s->wpm_sum, s->wpm_count, s->words_this_month, s->last_reset_timestamp,
                       s->total_audio_bytes};
  }
  Result<void> save_stats(const AppHandle& app, const UsageTotals& t) override {
    // The record is built afresh from the totals, and a field not assigned here would be saved
    // with its default. A statistic added later must therefore be copied both here and in
    // load_stats().
    stats::AggregatedStats s;
    s.wpm_sum = t.wpm_sum;
    s.wpm_count = t.wpm_count;
    s.words_this_month = t.words_this_month;
    s.last_reset_timestamp = t.last_reset_timestamp;
    s.total_audio_bytes = t.total_audio_bytes;
    return stats::save_stats(app, s);
  }
};

// Returns the service registered under Iface, or else a Fallback created on first need. The static
// belongs to one combination of template arguments, is initialised once even if several threads
// arrive together, and is shared by the whole process, so any state in a fallback is common to all
// callers. A registered service wins even after the fallback has been handed out.
template <typename Iface, typename Fallback>
std::shared_ptr<Iface> registered_or(const AppHandle& app) {
  if (auto s = app.state().get<Iface>()) return s;
  static const std::shared_ptr<Iface> fallback = std::make_shared<Fallback>();
  return fallback;
}

}  // namespace

std::shared_ptr<EngineProvider> engine_provider(const AppHandle& app) {
  return registered_or<EngineProvider, ShippedModel>(app);
}
// The function shares its name with the formatting namespace. A name in front of :: is looked up
// only among namespaces, types and templates, so formatting::apply_formatting_rules above still
// means the namespace.
std::shared_ptr<Formatting> formatting(const AppHandle& app) { return registered_or<Formatting, StoredFormatting>(app); }
std::shared_ptr<AudioServices> audio_services(const AppHandle& app) {
  return registered_or<AudioServices, DeviceAudio>(app);
}
std::shared_ptr<LanguageModel> language_model(const AppHandle& app) {
  return registered_or<LanguageModel, NoLanguageModel>(app);
}
std::shared_ptr<OverlayControl> overlay_control(const AppHandle& app) {
  return registered_or<OverlayControl, NoOverlay>(app);
}
std::shared_ptr<ShortcutHooks> shortcut_hooks(const AppHandle& app) {
  return registered_or<ShortcutHooks, NoShortcuts>(app);
}

std::shared_ptr<HistoryAndStats> history_and_stats(const AppHandle& app) {
  return registered_or<HistoryAndStats, StoredRecords>(app);
}

// The event is dropped unless a window service is registered and the overlay window exists. That
// check decides only whether to send: the event itself goes out through emit_all() and is not
// addressed to the overlay alone.
void emit_to_overlay(const AppHandle& app, const std::string& event, const nlohmann::json& payload) {
  auto windows = app.state().get<platform::WindowService>();
  if (!windows || !windows->exists("recording_overlay")) return;
  (void)app.events()->emit_all(event, payload);
}

}  // namespace quorril::audio
