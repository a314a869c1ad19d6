/*
 * Supplies the functions that a PipelineDependencies record points to by default, and stores and
 * looks up that record for an application handle. Most defaults forward to the area that does the
 * work, dropping the handle where that area does not take it, while the overlay ones send events
 * instead. A loaded speech engine is wrapped in an adapter, so the pipeline sees only the
 * TranscriptionEngine interface.
 */
#include "pipeline/dependencies.h"

#include "audio/clean_recording.h"
#include "audio/helpers.h"
#include "audio/output_volume/output_volume.h"
#include "formatting_rules/formatter.h"
#include "formatting_rules/store.h"
#include "history/history.h"
#include "model/model.h"
#include "platform/window.h"
#include "core/dependency_record.h"

namespace quorril::audio {

namespace {

// The speech engine, under the pipeline's engine interface.
class SpeechEngineAdapter final : public TranscriptionEngine {
 public:
  // Takes over the engine, which then lives as long as the adapter.
  explicit SpeechEngineAdapter(engine::SpeechEngine e) : engine_(std::move(e)) {}
  bool has_loaded_model() const override { return engine_.model.has_value(); }
  // Without a loaded model the words are dropped, not kept for a later one.
  void set_boost_words(const std::vector<std::string>& words) override {
    if (engine_.model) engine::set_boost_words(*engine_.model, words);
  }
  // An engine error is passed on unchanged; on success the text and words are moved out of the
  // result instead of copied.
  Result<Transcript> transcribe(const std::vector<float>& samples) override {
    auto out = engine::transcribe_samples(engine_, samples);
    if (!out.ok()) return std::move(out).error();
    return Transcript{std::move(out->text), std::move(out->words)};
  }

 private:
  engine::SpeechEngine engine_;
};

}  // namespace

namespace defaults {

Result<std::filesystem::path> resolve_model_dir(const AppHandle& app) {
  return model::resolve_model_dir(app);
}
// An empty result is a valid answer: load_engine takes the tokenizer as optional and passes it on
// as it is.
OptionalPath find_tokenizer(const AppHandle& app) {
  return model::find_model_in_resources(app, "tokenizer.json");
}
// Ownership of the new adapter goes to the caller through EnginePtr; when loading fails, no
// adapter is created.
Result<EnginePtr> load_engine(const AppHandle&, const std::filesystem::path& dir,
                              const OptionalPath& tokenizer) {
  auto e = engine::load_engine(dir, tokenizer);
  if (!e.ok()) return std::move(e).error();
  return EnginePtr(new SpeechEngineAdapter(std::move(e).value()));
}
Result<formatting::FormattingSettings> load_formatting_settings(const AppHandle& app) {
  return formatting::load_formatting_settings(app);
}
// The settings come from the caller, so one load can serve the whole text and nothing is read from
// the handle here.
std::string apply_formatting_rules(const AppHandle&, const std::string& text,
                                   const formatting::FormattingSettings& settings) {
  return formatting::apply_formatting_rules(text, settings);
}
Result<std::filesystem::path> ensure_recordings_dir(const AppHandle& app) {
  // The audio:: prefix matters: the bare name would find this function in defaults first and call
  // itself. The same holds for cleanup_recordings and restore_output_volume below.
  return audio::ensure_recordings_dir(app);
}
Result<void> cleanup_recordings(const AppHandle& app) { return audio::cleanup_recordings(app); }
std::vector<float> resample_to_model_rate(const AppHandle&, const std::vector<float>& samples,
                                          uint32_t rate) {
  return audio::resample_to_model_rate(samples, rate);
}
std::string clean_transcript(const AppHandle&, const std::string& text, bool remove_hesitations) {
  return audio::clean_transcript(text, remove_hesitations);
}
void restore_output_volume(const AppHandle& app) { audio::restore_output_volume(app); }
// Unlike emit_to_overlay, this does not ask whether the overlay window exists; a failed emit is
// ignored.
void show_overlay_notice(const AppHandle& app, const std::string& event, const std::string& text) {
  (void)app.events()->emit_all(event, text);
}
// Calls the two defaults directly, not through the stored record, so replacing reset_mic_level or
// emit_preview_reset there does not change what happens here.
void overlay_after_recording_stop(const AppHandle& app) {
  reset_mic_level(app);
  emit_preview_reset(app);
}
void reset_mic_level(const AppHandle& app) { (void)app.events()->emit_all("mic-level", 0); }
void emit_preview_reset(const AppHandle& app) { emit_to_overlay(app, "preview-reset", nullptr); }
Result<int64_t> add_history_entry(const AppHandle& app, const std::string& text) {
  return history::add_history_entry(app, text);
}
// The pipeline carries ids as signed numbers, as add_history_entry returns them, so the id is
// converted for the history call.
Result<bool> edit_history_entry(const AppHandle& app, int64_t id, const std::string& text) {
  return history::edit_history_entry(app, static_cast<uint64_t>(id), text);
}
Result<void> record_dictation(const AppHandle& app, const stats::DictationMeasure& measure) {
  return stats::record_dictation(app, measure);
}

}  // namespace defaults

void set_pipeline_dependencies(const AppHandle& app, const PipelineDependencies& deps) {
  store_dependency_record(app, deps);
}

// The record is looked up by its type, which must be named here because the handle alone does not
// tell it. The result is a reference, not a copy of the table.
const PipelineDependencies& pipeline_dependencies(const AppHandle& app) {
  return stored_dependency_record<PipelineDependencies>(app);
}

void emit_to_overlay(const AppHandle& app, const std::string& event,
                     const nlohmann::json& payload) {
  auto windows = app.state().get<platform::WindowService>();
  // The service is tested before it is used, so an application without a window service sends
  // nothing.
  if (!windows || !windows->exists("recording_overlay")) return;
  (void)app.events()->emit_all(event, payload);
}

}  // namespace quorril::audio
