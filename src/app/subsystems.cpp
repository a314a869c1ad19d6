/*
 * Connects the program's areas to each other at start-up, so that they need not call one another
 * directly. wire_subsystems registers the platform services in the app state, gives the pipeline,
 * listener, overlay, language model, HTTP API and phone server their dependency records, and fills
 * the shared Subsystems record with the start, stop and reload steps that the rest of the program
 * calls. The functions stored here mostly run later and take the app handle as an argument, so
 * they find the state through it at the time of the call. The steps for stopping depend on their
 * order.
 */
#include "app/subsystems.h"

#include <thread>

#include "pipeline/audio.h"
#include "app/audio_services.h"
#include "app/backends.h"
#include "audio/microphone.h"
#include "pipeline/dependencies.h"
#include "audio/output_volume/output_volume.h"
#include "audio/sound.h"
#include "clipboard/clipboard.h"
#include "config/import.h"
#include "core/log.h"
#include "formatting_rules/formatter.h"
#include "formatting_rules/highlighter.h"
#include "formatting_rules/store.h"
#include "history/history.h"
#include "http_api/http_api.h"
#include "http_api/prompt_mode.h"
#include "model/model.h"
#include "overlay/dependencies.h"
#include "overlay/overlay.h"
#include "overlay/tray.h"
#include "shortcuts/state.h"
#include "utils/input_session.h"
#include "shortcuts/cli_dispatch.h"
#include "app/shortcuts_live.h"
#include "shortcuts/registry.h"
#include "llm/connect_settings.h"
#include "shortcuts/guards.h"
#include "shortcuts/modifiers.h"
#include "shortcuts/shortcuts.h"
#include "llm/dependencies.h"
#include "audio/helpers.h"
#include "llm/llm.h"
#include "llm/transform.h"
#include "platform/dialogs.h"
#include "settings/settings.h"
#include "smartmic/input_bridge.h"
#include "smartmic/state.h"
#include "dictionary/dictionary.h"
#include "dictionary/store.h"
#include "audio/clean_recording.h"
#include "pipeline/pipeline.h"
#include "wake_word/listener.h"

namespace quorril::app {
namespace {

// The prompt-mode routes of the local HTTP API, served by the language-model
// area.
void wire_prompt_modes(const AppHandle& app) {
  http_api::PromptModeDependencies d;
  d.load_prompt_modes = [](const AppHandle& a) {
    auto l = llm::load_llm_connect_settings(a);
    http_api::PromptModeSettings out;
    out.enabled = l.is_on();
    // The API's view of a mode carries its name, prompt and model, filled by position; the wake
    // word is left out.
    for (const auto& m : l.modes) out.modes.push_back({m.name, m.prompt, m.model});
    out.remote_url = l.remote_url;
    return out;
  };
  d.llm_step = [](const AppHandle& a, const std::string& text,
                  const http_api::PromptChoice& choice) {
    llm::PromptChoice c;
    // A plain string selects an existing mode by name; otherwise the choice carries a complete
    // custom prompt.
    if (const auto* name = std::get_if<std::string>(&choice)) {
      c = *name;
    } else {
      const auto& custom = std::get<http_api::CustomPromptChoice>(choice);
      // Only the exact text "remote" selects the remote provider. Any other value, including
      // "Remote" or an empty one, means the local one.
      c = llm::CustomPrompt{
          custom.instruction, custom.model,
          custom.provider == "remote" ? llm::LLMProvider::Remote : llm::LLMProvider::Local};
    }
    return llm::prompt_mode_llm_step(a, text, c);
  };
  http_api::set_prompt_mode_dependencies(app, d);
}

constexpr const char* kTarget = "quorril_lib";

// ---- what the recording pipeline needs, served by this program ---------------

void wire_pipeline(const AppHandle& app) {
  audio::PipelineDependencies d;
  // Runs first, so an entry assigned below replaces one of the same name that this call has set.
  audio::add_audio_entries(d);
  // The language model.
  d.warmup_language_model = [](const AppHandle& a, audio::ProcessingMode mode) {
    // Command mode has its own warm-up; every other processing mode warms up for prompts.
    llm::spawn_ollama_warmup(a, mode == audio::ProcessingMode::Command ? llm::WarmupMode::Command
                                                                        : llm::WarmupMode::Prompt);
  };
  d.run_active_prompt_mode = [](const AppHandle& a, const std::string& text) {
    return llm::run_active_prompt_mode(a, text);
  };
  d.command_mode = [](const AppHandle& a, const std::string& system_prompt,
                      const std::string& user_message) {
    return llm::command_mode_llm_future(a, system_prompt, user_message);
  };
  d.active_prompt_name = [](const AppHandle& a) { return llm::active_prompt_name(a); };
  // The overlay, tray and result panel.
  d.show_recording_overlay_if_enabled = [](const AppHandle& a) {
    overlay::show_recording_overlay_if_enabled(a);
  };
  d.hide_overlay_when_idle = [](const AppHandle& a) { overlay::hide_overlay_when_idle(a); };
  d.hide_recording_overlay = [](const AppHandle& a) { overlay::hide_recording_overlay(a); };
  d.show_overlay_notice = [](const AppHandle& a, const std::string& event,
                             const std::string& text) {
    overlay::show_overlay_notice(a, event, text);
  };
  d.overlay_after_recording_stop = [](const AppHandle& a) {
    overlay::overlay_after_recording_stop(a);
  };
  d.reset_mic_level = [](const AppHandle& a) { overlay::reset_mic_level(a); };
  d.set_tray_recording = [](const AppHandle& a, bool recording) {
    // The end of a recording does not set a fixed icon here but leaves the choice to
    // update_tray_state.
    if (recording) {
      overlay::set_tray_recording_icon(a);
    } else {
      overlay::update_tray_state(a);
    }
  };
  d.emit_preview_reset = [](const AppHandle& a) { overlay::emit_preview_reset(a); };
  d.has_pending_result = [](const AppHandle& a) { return overlay::has_pending_result(a); };
  d.should_show_result_panel = [](const AppHandle& a, const std::string& kind,
                                  const std::string& text) {
    return overlay::should_show_result_panel(a, kind, text);
  };
  d.show_result_panel = [](const AppHandle& a, const audio::PendingResult& result) {
    // The braces fill the overlay's record by position, so the order text, mode, prompt name
    // matters.
    overlay::show_result_panel(a, {result.text, result.mode, result.prompt_name});
  };
  // The shortcut system.
  d.wait_for_modifiers_released = [](const AppHandle& a) {
    (void)shortcuts::wait_for_modifiers_released(a);
  };
  d.clear_recording_trigger = [](const AppHandle& a) {
    shortcuts::set_active_trigger(a, shortcuts::RecordingTrigger::None);
  };
  audio::set_pipeline_dependencies(app, d);
}

// What the wake-word listener needs: the cached microphone, the resampler
// and the shared engine.
void wire_listener(const AppHandle& app) {
  wake_word::ListenerDependencies d;
  d.cached_input_device = [](const AppHandle& a) -> std::shared_ptr<platform::InputDevice> {
    auto cache = a.state().get<audio::CachedInputDevice>();
    // Three cases give null: no cache is registered, the cache returns nothing, or it holds a null
    // device. Returning a shared pointer keeps the device alive for the listener even if the cache
    // lets go of it meanwhile.
    if (!cache) return nullptr;
    auto device = cache->get();
    return device ? *device : nullptr;
  };
  d.resample_to_model_rate = [](const AppHandle&, const std::vector<float>& samples,
                                uint32_t rate) {
    return audio::resample_to_model_rate(samples, rate);
  };
  d.transcribe = [](const AppHandle& a, const std::vector<float>& samples) {
    return audio::transcribe_segment(a, samples);
  };
  wake_word::set_listener_dependencies(app, d);
}

// What the language-model area needs: the shortcut system's guard and
// modifier wait, its later overlay hide, and the listener's restart.
void wire_llm(const AppHandle& app) {
  llm::LlmDependencies d;
  d.check_llm_mode = [](const AppHandle& a, uint64_t index, bool notify) {
    return shortcuts::check_llm_mode(a, static_cast<size_t>(index), notify);
  };
  d.schedule_overlay_hide = [](const AppHandle& a) { shortcuts::schedule_overlay_hide(a); };
  d.restart_wake_word_listener = [](const AppHandle& a) {
    // Stopping first makes this a real restart: the new start does not meet a listener that is
    // still running.
    wake_word::stop_wake_word_listener(a);
    wake_word::start_wake_word_listener(a);
  };
  d.wait_for_modifiers_released = [](const AppHandle& a) {
    (void)shortcuts::wait_for_modifiers_released(a);
  };
  llm::set_llm_dependencies(app, d);
}

// What the phone server needs of the desktop: the engine, the text stages,
// the language model, text insertion, the overlay and the error dialog.
smartmic::DesktopServices smartmic_desktop() {
  smartmic::DesktopServices d;
  d.load_engine = [](const AppHandle& a) { return audio::get_or_load_model(a); };
  d.transcribe = [](const AppHandle& a,
                    const std::vector<float>& samples) -> Result<smartmic::PieceTranscript> {
    auto state = audio::audio_state(a);
    // Loading comes before the lock is taken, so the engine could be gone again by the time the
    // lock is held. That is why it is tested once more below, even after a successful load.
    if (auto r = audio::get_or_load_model(a); !r) return std::move(r).error();
    // Held until the transcript has been copied out, so that other users of engine_mu cannot
    // replace the engine or its boost words between setting them and transcribing.
    std::lock_guard lock(state->engine_mu);
    if (!state->engine) return Error("Engine not loaded");
    if (state->engine->has_loaded_model()) {
      // Set again for each piece, so a word added to the dictionary counts from the next piece on.
      state->engine->set_boost_words(dictionary::get_dictionary_words(a));
    }
    auto out = state->engine->transcribe(samples);
    if (!out) return std::move(out).error();
    smartmic::PieceTranscript t;
    t.text = out->text;
    for (const auto& w : out->words) {
      // Words and confidences are added in pairs, so the same index belongs to the same word;
      // correct_text relies on this.
      t.words.push_back(w.text);
      t.confidences.push_back(w.confidence);
    }
    return t;
  };
  d.correct_text = [](const AppHandle& a,
                      const smartmic::PieceTranscript& t) -> Result<std::string> {
    auto s = settings::load_settings(a);
    // The stages build on each other: hesitations are cleaned first, then the dictionary is
    // applied, then the formatting rules work on the corrected text.
    std::string text = audio::clean_transcript(t.text, s.remove_hesitations);
    std::vector<audio::TimedWord> timed;
    for (size_t i = 0; i < t.words.size(); ++i) {
      // A word without a confidence counts as fully certain: with three words and two confidences,
      // the third gets 1.0. The list holds the engine's own words, so it can still contain
      // hesitations that the cleaning removed from the text.
      timed.push_back({t.words[i], i < t.confidences.size() ? t.confidences[i] : 1.0f});
    }
    text = dictionary::apply_dictionary(text, dictionary::get_dictionary_words(a), timed);
    return audio::apply_formatting_rules_to_text(a, text);
  };
  d.rewrite_with_prompt_mode = [](const AppHandle& a, const std::string& text) {
    // Runs the same pipeline step as a desktop dictation in language-model mode and keeps just the
    // text of its result.
    return audio::run_pipeline(a, text, audio::ProcessingMode::Llm).text;
  };
  d.translate = [](const AppHandle& a, const std::string& system, const std::string& text) {
    return llm::smartmic_llm_post_process(a, system, text);
  };
  d.switch_prompt_mode = [](const AppHandle& a, uint64_t index) {
    // The last argument asks for the mode change to be flashed.
    llm::switch_active_mode(a, index, true);
  };
  d.prompt_mode_names = [](const AppHandle& a) {
    return llm::collect_prompt_mode_names(llm::load_llm_connect_settings(a).modes);
  };
  d.paste_text = [](const AppHandle& a, const std::string& text) {
    // The settings are loaded at each paste, so a changed paste method applies without a restart
    // of the phone server.
    return clipboard::paste_with_delay(a, text, audio::paste_options(settings::load_settings(a)));
  };
  d.write_clipboard_text = [](const AppHandle& a, const std::string& text) {
    return clipboard::write_clipboard_text(a, text);
  };
  d.overlay_notice = [](const AppHandle& a, const std::string& event, const std::string& text) {
    overlay::show_overlay_notice(a, event, text);
  };
  d.show_error_dialog = [](const AppHandle& a, const std::string& text) {
    // The dialog service is looked up when an error occurs; if none is registered, nothing is
    // shown.
    if (auto dialogs = a.state().get<platform::Dialogs>()) {
      (void)dialogs->message(platform::MessageKind::Error, "SmartMic Error", text);
    }
  };
  return d;
}

}  // namespace

// Creates the record on first use, so callers need not care whether it was registered before. The
// reference is to an object owned by the app state and is valid as long as the state keeps it.
Subsystems& subsystems(const AppHandle& app) {
  auto s = app.state().get<Subsystems>();
  if (!s) {
    app.state().manage(std::make_shared<Subsystems>());
    // Read back from the state, so that the reference belongs to the registered object.
    s = app.state().get<Subsystems>();
  }
  return *s;
}

void wire_subsystems(const AppHandle& app) {
  auto& st = app.state();
  // Audio capture and sound: the sound server through PulseAudio.
  st.manage<platform::AudioHost>(backends::audio_host());
  // The explicit type registers the service under its interface, which is the type that a later
  // get<platform::MasterVolume>() asks for.
  st.manage<platform::MasterVolume>(backends::master_volume());
  wire_pipeline(app);
  wire_listener(app);

  overlay::OverlayDependencies od;
  od.recording_active = [](const AppHandle& a) { return audio::audio_state(a)->active.load(); };
  od.processing_mode = [](const AppHandle& a) {
    return audio::audio_state(a)->processing_mode.load();
  };
  od.clear_wake_word_started = [](const AppHandle& a) {
    audio::audio_state(a)->wake_word_started.store(false);
  };
  od.transform_processing = [](const AppHandle& a) { return llm::transform_processing(a); };
  od.resume_wake_word_listener = [](const AppHandle& a) {
    wake_word::resume_wake_word_listener(a);
  };
  od.write_clipboard_text = [](const AppHandle& a, const std::string& text) {
    return clipboard::write_clipboard_text(a, text);
  };
  od.recent_transcripts = [](const AppHandle& a) -> Result<std::vector<std::string>> {
    auto entries = history::load_recent_transcripts(a);
    if (!entries) return std::move(entries).error();
    std::vector<std::string> texts;
    // Keeps the order of the history and drops everything but the text.
    for (const auto& e : *entries) texts.push_back(e.text);
    return texts;
  };
  od.active_llm_prompt_name = [](const AppHandle& a) { return llm::active_prompt_name(a); };
  overlay::set_overlay_dependencies(app, od);

  // The same object that later callers get from subsystems(app), so the assignments below are
  // visible to them without a separate registration.
  Subsystems& s = subsystems(app);
  s.transcribe_wav_file = [](const AppHandle& a,
                             const std::filesystem::path& file) -> Result<std::string> {
    // The result is a variant of text, error or cancellation. The cancel flag is made for this
    // call alone and nobody else holds it.
    auto out = audio::transcribe_wav_file(a, file, std::make_shared<std::atomic<bool>>(false));
    if (auto* text = std::get_if<std::string>(&out)) return *text;
    if (auto* e = std::get_if<Error>(&out)) return *e;
    return std::string();  // cancelled: nothing raises the flag
  };
  s.apply_config_import = [](const AppHandle& a, const std::filesystem::path& file,
                             cli::ImportStrategy strategy) {
    return config::apply_config_import(a, file.string(), strategy);
  };
  s.register_model_state = [](const AppHandle& a) {
    a.state().manage(std::make_shared<model::Model>());
  };
  s.register_audio_state = [](const AppHandle& a) { (void)audio::audio_state(a); };
  s.register_input_session = [](const AppHandle& a) { (void)utils::input_session_state(a); };
  // A failed load is logged as information and not as an error, because the transcription paths
  // ask for the model again when they need it.
  s.preload_engine = [](const AppHandle& a) {
    if (auto r = audio::get_or_load_model(a); r) {
      QLOG_INFO(kTarget, "Transcription engine initialized and ready");
    } else {
      QLOG_INFO(kTarget, "Transcription engine will be loaded on first use: {}", r.error().full());
    }
  };
  s.start_sound_thread = [](const AppHandle& a) { (void)audio::SoundManager::start(a); };
  s.restore_output_volume = [](const AppHandle& a) { audio::restore_output_volume(a); };
  s.migrate_mic_id = [](const AppHandle& a, std::string mic_id) {
    audio::migrate_mic_id(a, mic_id);
  };
  s.stop_background = [](const AppHandle& a) {
    // Shortcuts go first because the shortcut system holds a function that starts the wake-word
    // listener; in the other order a shortcut could start it again after it was stopped.
    shortcuts::stop_shortcut_system(a);
    wake_word::stop_wake_word_listener(a);
    // The sound manager is only looked up, never created here, so a program that played no sound
    // has nothing to stop.
    if (auto sounds = a.state().get<audio::SoundManager>()) sounds->stop();
  };
  s.shutdown_input_session = [](const AppHandle& a) {
    // No chord may start anything while the program ends.
    shortcuts::stop_shortcut_system(a);
    // The phone server is shut down before the input session is closed, so that a phone request
    // cannot ask for input while the session is going away. Its own hold on the session is
    // released last.
    smartmic::shutdown_smartmic(a);
    // The local API's server ends with the program: its thread is joined.
    if (auto api = a.state().get<http_api::HttpApiState>(); api && api->shared->running) {
      // A failure is only logged, so that the remaining shutdown steps still run.
      if (auto r = http_api::stop_http_api_server_task(a, *api); !r)
        QLOG_WARN(kTarget, "At exit: {}", r.error().full());
    }
    utils::shutdown_input_session(a);
    smartmic::release_smartmic_input_session(a);
  };
  // Shortcuts and the forwarded command line.
  s.start_shortcut_system = [](const AppHandle& a) {
    // The dependency record must be stored before the shortcut system starts, as that system calls
    // the other areas through it. A later reload of the bindings calls start alone, because the
    // record is already there.
    shortcuts::install_live_shortcuts(a);
    shortcuts::start_shortcut_system(a);
  };
  s.reload_shortcut_bindings = [](const AppHandle& a) { shortcuts::start_shortcut_system(a); };
  s.dispatch = [](const AppHandle& a, const cli::CliCommand& c) { shortcuts::dispatch(a, c); };

  // Language-model post-processing: the remote API key in the Secret
  // Service, the pipeline's language-model step and the overlay's view of it.
  app.state().manage<platform::CredentialStore>(backends::credential_store());
  wire_llm(app);
  s.emit_llm_settings_updated = [](const AppHandle& a) {
    (void)llm::emit_llm_settings_updated(a, llm::load_llm_connect_settings(a));
  };
  // Wake words.
  s.register_wake_word_state = [](const AppHandle& a) { (void)wake_word::wake_word_state(a); };
  s.start_wake_word_listener = [](const AppHandle& a) { wake_word::start_wake_word_listener(a); };
  s.stop_wake_word_listener = [](const AppHandle& a) { wake_word::stop_wake_word_listener(a); };
  // The local HTTP API.
  s.register_server_states = [prev = s.register_server_states](const AppHandle& a) {
    // The earlier function was copied into `prev` before the assignment replaced it. The test is
    // needed because calling an empty std::function throws, and at the first link of the chain
    // there may be nothing to call.
    if (prev) prev(a);
    (void)http_api::http_api_state(a);
  };
  wire_prompt_modes(app);
  s.start_http_api = [](const AppHandle& a, uint16_t port) {
    // http_api_state(a) is fetched at the time of the call, so the server thread works with the
    // state registered for this app.
    return http_api::start_http_api_thread(a, port, http_api::http_api_state(a));
  };
  // The phone server.
  st.manage<platform::NetworkInfo>(backends::network_info());
  st.manage(std::make_shared<smartmic::DesktopServices>(smartmic_desktop()));
  // Wraps the function set above instead of replacing it: one call now runs the older function, if
  // there was one, then http_api_state, then smartmic_state. A plain assignment would lose the
  // HTTP API's registration, and capturing by reference would make the function call itself.
  s.register_server_states = [prev = s.register_server_states](const AppHandle& a) {
    if (prev) prev(a);
    (void)smartmic::smartmic_state(a);
  };
  s.spawn_smartmic_server = [](const AppHandle& a, uint16_t port) {
    smartmic::start_smartmic_server_at_boot(a, port);
  };
}

}  // namespace quorril::app
