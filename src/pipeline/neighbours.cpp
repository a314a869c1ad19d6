#include "pipeline/neighbours.h"

#include "pipeline/audio.h"
#include "audio/clean_recording.h"
#include "audio/helpers.h"
#include "audio/output_volume/output_volume.h"
#include "core/fs.h"
#include "formatting_rules/highlighter.h"
#include "formatting_rules/formatter.h"
#include "formatting_rules/store.h"
#include "engine/engine.h"
#include "history/history.h"
#include "model/model.h"
#include "stats/stats.h"
#include "platform/window.h"

namespace quorril::audio {

namespace {

// The speech engine, under the pipeline's engine interface.
class ParakeetEngine final : public TranscriptionEngine {
 public:
  // Takes the engine by value and moves it in, so this object is the owner of the model from here
  // on.
  explicit ParakeetEngine(engine::SpeechEngine e) : engine_(std::move(e)) {}
  bool has_loaded_model() const override { return engine_.model.has_value(); }
  // Without a model the words are dropped, not kept for later: a caller that loads a model
  // afterwards has to set them again. The check also protects the dereference, as reading an empty
  // optional is undefined.
  void set_boost_words(const std::vector<std::string>& words) override {
    if (engine_.model) engine::set_boost_words(*engine_.model, words);
  }
  // An engine error is handed on as it is. On success the text and the words are moved out of the
  // local result, which avoids copying a long transcript; the text is not trimmed here.
  Result<Transcript> transcribe(const std::vector<float>& samples) override {
    auto out = engine::transcribe_samples(engine_, samples);
    if (!out.ok()) return std::move(out).error();
    return Transcript{std::move(out->text), std::move(out->words)};
  }

 private:
  engine::SpeechEngine engine_;
};

class ShippedModel final : public EngineProvider {
 public:
  Result<std::filesystem::path> resolve_model_dir(const AppHandle& app) override {
    return model::resolve_model_dir(app);
  }
  std::optional<std::filesystem::path> find_tokenizer(const AppHandle& app) override {
    return model::find_model_in_resources(app, "tokenizer.json");
  }
  // The engine value is moved out of the result into a new ParakeetEngine owned by the caller. On
  // failure the loader's error is returned and no engine object exists, so a caller must check the
  // result before using the pointer.
  Result<std::unique_ptr<TranscriptionEngine>> load_engine(
      const std::filesystem::path& dir,
      const std::optional<std::filesystem::path>& tokenizer) override {
    auto e = engine::load_engine(dir, tokenizer);
    if (!e.ok()) return std::move(e).error();
    return std::unique_ptr<TranscriptionEngine>(new ParakeetEngine(std::move(e).value()));
  }
};

// The stored formatting rules.
class StoredFormatting final : public Formatting {
 public:
  // A load error goes to the caller, which picks its own way on: apply_formatting_rules_to_text
  // leaves the text alone, while start_streaming continues with default settings.
  Result<FormattingSettings> load_formatting_settings(const AppHandle& app) override {
    return formatting::load_formatting_settings(app);
  }
  FormattingSettings default_formatting_settings() override { return {}; }
  std::string apply_formatting_rules(const std::string& text,
                                     const FormattingSettings& settings) override {
    return formatting::apply_formatting_rules(text, settings);
  }
  // Copies the formatting area's spans, field by field, into the pipeline's own HighlightSpan.
  // Moving h.text out first does not disturb h.spans, which is a separate member.
  HighlightedText compute_highlights(const std::string& text, const FormattingSettings& settings,
                                     const std::vector<std::string>& words) override {
    auto h = formatting::compute_highlights(text, settings, words);
    HighlightedText out{std::move(h.text), {}};
    for (const auto& span : h.spans) out.highlights.push_back({span.start, span.end});
    return out;
  }
};

// Without the audio subsystem's services registered: the recordings
// directory, resampling and hesitation removal of the audio area, no sounds and
// no capture (the shell registers the real services).
class NoCapture final : public AudioServices {
 public:
  // The audio:: qualifier is needed here and in the other forwarding methods of this class.
  // Unqualified, the name would find the member function itself, and the call would recurse
  // without end.
  Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app) override {
    return audio::ensure_recordings_dir(app);
  }
  Result<void> cleanup_recordings(const AppHandle& app) override {
    return audio::cleanup_recordings(app);
  }
  void warm_up_sound_output(const AppHandle&) override {}
  void play_sound(const AppHandle&, Sound) override {}
  // Reports the lack of a capture as an error, not as a null pointer, so a caller that has checked
  // the result can use the Capture without a second test.
  Result<std::unique_ptr<Capture>> open_capture(const AppHandle&, CaptureRequest) override {
    return Error("no audio capture is available");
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

// Both request methods fail at once. run_pipeline turns such a failure into its input text plus
// the message in llm_error, so the dictation still delivers something.
class NoLanguageModel final : public LanguageModel {
 public:
  void warmup(const AppHandle&, ProcessingMode) override {}
  Result<std::string> run_active_prompt_mode(const AppHandle&, const std::string&) override {
    return Error("Language-model post-processing is not available");
  }
  Result<std::string> command_mode(const AppHandle&, const std::string&,
                                   const std::string&) override {
    return Error("Language-model post-processing is not available");
  }
  std::optional<std::string> active_prompt_name(const AppHandle&) override { return std::nullopt; }
};

// Keeps the window events going although nothing is drawn. Notices and "mic-level" are sent
// without looking for the overlay window, while "preview-reset" goes through emit_to_overlay and
// is dropped when that window is absent. A failed send is ignored, since these methods have no way
// to report it.
class NoOverlay final : public OverlayControl {
 public:
  void show_recording_overlay_if_enabled(const AppHandle&) override {}
  void hide_overlay_when_idle(const AppHandle&) override {}
  void hide_recording_overlay(const AppHandle&) override {}
  void show_overlay_notice(const AppHandle& app, const std::string& event,
                           const std::string& text) override {
    (void)app.events()->emit_all(event, text);
  }
  void overlay_after_recording_stop(const AppHandle& app) override {
    reset_mic_level(app);
    emit_preview_reset(app);
  }
  void reset_mic_level(const AppHandle& app) override {
    (void)app.events()->emit_all("mic-level", 0);
  }
  void set_tray_recording(const AppHandle&, bool) override {}
  void emit_preview_reset(const AppHandle& app) override {
    emit_to_overlay(app, "preview-reset", nullptr);
  }
  bool has_pending_result(const AppHandle&) override { return false; }
  // Answering false steers the caller away from show_result_panel, which here would discard the
  // result it is given.
  bool should_show_result_panel(const AppHandle&, const std::string&, const std::string&) override {
    return false;
  }
  void show_result_panel(const AppHandle&, const PendingResult&) override {}
};

// Returns at once from the wait, so a caller goes on even while modifier keys may still be held
// down.
class NoShortcuts final : public ShortcutHooks {
 public:
  void wait_for_modifiers_released(const AppHandle&) override {}
  void clear_recording_trigger(const AppHandle&) override {}
};

// The history and statistics stores.
class StoredRecords final : public HistoryAndStats {
 public:
  Result<int64_t> add_history_entry(const AppHandle& app, const std::string& text) override {
    return history::add_history_entry(app, text);
  }
  // The pipeline's ids are signed and the history store is given an unsigned one. An id of zero or
  // more keeps its value through the cast, so pass on the id that add_history_entry returned.
  Result<bool> edit_history_entry(const AppHandle& app, int64_t id,
                                  const std::string& text) override {
    return history::edit_history_entry(app, static_cast<uint64_t>(id), text);
  }
  Result<void> record_dictation(const AppHandle& app,
                                const stats::DictationMeasure& measure) override {
    return stats::record_dictation(app, measure);
  }
};

// The state is asked on each call, so a service registered later is picked up by the next call.
// The static exists once per pair of template arguments: two calls of language_model with nothing
// registered return the same NoLanguageModel. C++ makes its first initialisation thread-safe, so
// concurrent first calls still create one object. A fallback added here must therefore hold no
// per-application data, as it is shared between application handles.
template <typename Iface, typename Fallback>
std::shared_ptr<Iface> registered_or(const AppHandle& app) {
  if (auto s = app.state().get<Iface>()) return s;
  static const std::shared_ptr<Iface> fallback = std::make_shared<Fallback>();
  return fallback;
}

}  // namespace

// The returned shared_ptr keeps the implementation alive for as long as the caller holds it.
std::shared_ptr<EngineProvider> engine_provider(const AppHandle& app) {
  return registered_or<EngineProvider, ShippedModel>(app);
}
// Shares its name with the formatting namespace. That works because lookup of a name before ::
// ignores functions, so formatting::load_formatting_settings still finds the namespace.
std::shared_ptr<Formatting> formatting(const AppHandle& app) {
  return registered_or<Formatting, StoredFormatting>(app);
}
std::shared_ptr<AudioServices> audio_services(const AppHandle& app) {
  return registered_or<AudioServices, NoCapture>(app);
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

// Existence of the overlay window is a condition for sending, not the address: once it exists,
// other windows receive the event too. A missing window service counts as a missing window.
void emit_to_overlay(const AppHandle& app, const std::string& event,
                     const nlohmann::json& payload) {
  auto windows = app.state().get<platform::WindowService>();
  if (!windows || !windows->exists("recording_overlay")) return;
  (void)app.events()->emit_all(event, payload);
}

}  // namespace quorril::audio
