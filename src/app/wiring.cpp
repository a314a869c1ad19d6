/*
 * Joins the program's areas by filling records of small functions, one record per area that needs
 * something from its neighbours, and storing them under the application handle. The functions
 * capture nothing: they receive the handle on every call and look up state and settings then, so
 * wiring starts no work by itself. wire_application registers the platform back ends, then stores
 * the records, and has to run before an area makes its first call through them. The keyboard
 * services are registered by a separate call because obtaining them can fail. The remaining
 * functions forward the shell's own steps and convert results to the types the shell expects.
 */
#include "app/wiring.h"

#include <atomic>
#include <mutex>

#include "app/audio_services.h"
#include "app/backends.h"
#include "audio/clean_recording.h"
#include "audio/helpers.h"
#include "audio/microphone.h"
#include "clipboard/clipboard.h"
#include "config/import.h"
#include "core/dependency_record.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "dictionary/dictionary.h"
#include "dictionary/store.h"
#include "history/history.h"
#include "http_api/http_api.h"
#include "http_api/prompt_mode.h"
#include "llm/connect_settings.h"
#include "llm/dependencies.h"
#include "llm/llm.h"
#include "llm/transform.h"
#include "overlay/dependencies.h"
#include "overlay/overlay.h"
#include "overlay/tray.h"
#include "pipeline/audio.h"
#include "pipeline/dependencies.h"
#include "pipeline/pipeline.h"
#include "platform/audio.h"
#include "platform/credentials.h"
#include "platform/dialogs.h"
#include "platform/key_layout.h"
#include "platform/keyboard.h"
#include "platform/master_volume.h"
#include "platform/network.h"
#include "settings/settings.h"
#include "shortcuts/cli_dispatch.h"
#include "shortcuts/dependencies.h"
#include "shortcuts/guards.h"
#include "shortcuts/modifiers.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/state.h"
#include "smartmic/state.h"
#include "wake_word/listener.h"

namespace quorril::app {
namespace {

// The prompt-mode routes of the local HTTP API, served by the language-model
// area.
void wire_prompt_modes(const AppHandle& app) {
  http_api::PromptModeDependencies d;
  d.load_prompt_modes = [](const AppHandle& a) {
    // Asks for the settings on every call instead of keeping a copy, then converts them to the
    // HTTP API's own types.
    auto l = llm::load_llm_connect_settings(a);
    http_api::PromptModeSettings out;
    // Passes the result of is_on(), whereas the shortcut system's view in wire_shortcuts gets
    // onboarding_completed and enabled as two separate flags.
    out.enabled = l.is_on();
    for (const auto& m : l.modes) out.modes.push_back({m.name, m.prompt, m.model});
    out.remote_url = l.remote_url;
    return out;
  };
  d.llm_step = [](const AppHandle& a, const std::string& text,
                  const http_api::PromptChoice& choice) {
    llm::PromptChoice c;
    // A plain string is the name of a stored prompt; otherwise the choice must hold a
    // CustomPromptChoice. If the variant gains a third alternative, the std::get below throws
    // std::bad_variant_access until a branch is added for it.
    if (const auto* name = std::get_if<std::string>(&choice)) {
      c = *name;
    } else {
      const auto& custom = std::get<http_api::CustomPromptChoice>(choice);
      // Only the exact text "remote" selects the remote provider. Other values, including an empty
      // string or "Remote" with a capital, select the local one.
      c = llm::CustomPrompt{
          custom.instruction, custom.model,
          custom.provider == "remote" ? llm::LLMProvider::Remote : llm::LLMProvider::Local};
    }
    return llm::prompt_mode_llm_step(a, text, c);
  };
  http_api::set_prompt_mode_dependencies(app, d);
}

// ---- what the recording pipeline needs, served by this program ---------------

void wire_pipeline(const AppHandle& app) {
  audio::PipelineDependencies d;
  // Runs before the assignments below, so where both set the same entry, the one assigned here in
  // the wiring wins.
  audio::add_audio_entries(d);
  // The language model.
  d.warmup_language_model = [](const AppHandle& a, audio::ProcessingMode mode) {
    // Command mode gets its own warm-up; every other processing mode shares the Prompt one.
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
    // Raising the flag sets the recording icon outright. Lowering it names no icon:
    // update_tray_state receives just the handle and has to settle the state from there.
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
    // The fields are matched by position, not by name, so the order text, mode, prompt_name has to
    // follow the overlay's own declaration.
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
  // Yields null when no cache is registered, when the cache is empty and when it holds a null
  // pointer, so the listener sees one "no microphone" value for all three. The return type is
  // spelled out because nullptr and the shared pointer would otherwise be deduced as different
  // types.
  d.cached_input_device = [](const AppHandle& a) -> std::shared_ptr<platform::InputDevice> {
    auto cache = a.state().get<audio::CachedInputDevice>();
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
  // A restart is a stop followed by a start on the calling thread. In the opposite order the
  // listener would end up stopped.
  d.restart_wake_word_listener = [](const AppHandle& a) {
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
  // Returns the record instead of storing it, unlike the wire functions around it;
  // wire_application registers the result.
  smartmic::DesktopServices d;
  d.load_engine = [](const AppHandle& a) { return audio::get_or_load_model(a); };
  d.transcribe = [](const AppHandle& a,
                    const std::vector<float>& samples) -> Result<smartmic::PieceTranscript> {
    auto state = audio::audio_state(a);
    // Loads the model before engine_mu is taken, then looks at the engine again under the lock,
    // since it may no longer be there by the time the lock is held. The lock stays held until the
    // function returns, so other holders of engine_mu wait for the whole transcription.
    if (auto r = audio::get_or_load_model(a); !r) return std::move(r).error();
    std::lock_guard lock(state->engine_mu);
    if (!state->engine) return Error("Engine not loaded");
    // The dictionary words are set for each piece, under the same lock as the transcription, so no
    // other holder of engine_mu can replace them in between. Without a loaded model this step is
    // skipped, and an error from transcribe is passed on as it is.
    if (state->engine->has_loaded_model()) {
      state->engine->set_boost_words(dictionary::get_dictionary_words(a));
    }
    auto out = state->engine->transcribe(samples);
    if (!out) return std::move(out).error();
    // Splits the engine's words into two parallel lists: words[i] and confidences[i] describe the
    // same word, and correct_text pairs them again by index.
    smartmic::PieceTranscript t;
    t.text = out->text;
    for (const auto& w : out->words) {
      t.words.push_back(w.text);
      t.confidences.push_back(w.confidence);
    }
    return t;
  };
  d.correct_text = [](const AppHandle& a,
                      const smartmic::PieceTranscript& t) -> Result<std::string> {
    // The stages run in a fixed order: clean the transcript, apply the dictionary, then the
    // formatting rules, each working on the text left by the one before. The timed words come from
    // the piece as transcribed, not from the cleaned text.
    auto s = settings::load_settings(a);
    std::string text = audio::clean_transcript(t.text, s.remove_hesitations);
    std::vector<audio::TimedWord> timed;
    for (size_t i = 0; i < t.words.size(); ++i) {
      // A word without a matching confidence counts as fully certain. With three words and two
      // confidences, the third word gets 1.0 and nothing is read past the end of the list.
      timed.push_back({t.words[i], i < t.confidences.size() ? t.confidences[i] : 1.0f});
    }
    text = dictionary::apply_dictionary(text, dictionary::get_dictionary_words(a), timed);
    return audio::apply_formatting_rules_to_text(a, text);
  };
  d.rewrite_with_prompt_mode = [](const AppHandle& a, const std::string& text) {
    // Runs the desktop's own pipeline in Llm mode and keeps just the text of its result.
    return audio::run_pipeline(a, text, audio::ProcessingMode::Llm).text;
  };
  d.translate = [](const AppHandle& a, const std::string& system, const std::string& text) {
    return llm::smartmic_llm_post_process(a, system, text);
  };
  d.switch_prompt_mode = [](const AppHandle& a, uint64_t index) {
    // The last argument is the flash flag, fixed to true for the phone; the shortcut system passes
    // its own choice.
    llm::switch_active_mode(a, index, true);
  };
  d.prompt_mode_names = [](const AppHandle& a) {
    return llm::collect_prompt_mode_names(llm::load_llm_connect_settings(a).modes);
  };
  d.paste_text = [](const AppHandle& a, const std::string& text) {
    return clipboard::paste_with_delay(a, text, audio::paste_options(settings::load_settings(a)));
  };
  d.write_clipboard_text = [](const AppHandle& a, const std::string& text) {
    return clipboard::write_clipboard_text(a, text);
  };
  d.overlay_notice = [](const AppHandle& a, const std::string& event, const std::string& text) {
    overlay::show_overlay_notice(a, event, text);
  };
  d.show_error_dialog = [](const AppHandle& a, const std::string& text) {
    // When no Dialogs service is registered the message is dropped silently. The dialog's result
    // is ignored because this entry returns nothing to its caller.
    if (auto dialogs = a.state().get<platform::Dialogs>()) {
      (void)dialogs->message(platform::MessageKind::Error, "SmartMic Error", text);
    }
  };
  return d;
}

// What the shortcut system needs: the recording session, the overlay, the
// wake-word listener and the language-model settings and modes.
void wire_shortcuts(const AppHandle& app) {
  shortcuts::ShortcutDependencies n;
  n.begin_recording = [](const AppHandle& a, audio::ProcessingMode mode) {
    return audio::begin_recording(a, mode);
  };
  n.stop_and_transcribe = [](const AppHandle& a) {
    // Reduces the outcome to whether there was a value; the shortcut system does not see the value
    // itself.
    return audio::stop_and_transcribe(a).has_value();
  };
  n.cancel_audio_recording = [](const AppHandle& a) { audio::cancel_audio_recording(a); };
  // The explicit reference type is required: without it the lambda would try to return a copy, and
  // std::atomic cannot be copied. Callers work on the live flag inside the audio state, so the
  // reference must not be kept beyond that state's lifetime.
  n.paste_last_flag = [](const AppHandle& a) -> std::atomic<bool>& {
    return audio::audio_state(a)->paste_last_running;
  };
  n.paste_last_transcription = [](const AppHandle& a, const std::string& text) {
    audio::paste_last_transcription(a, text);  // lowers paste_last_running at its end
  };
  // Tests for an installed recorder, while the overlay's entry of the same name in wire_overlay
  // reads the active flag. The two are separate conditions and not interchangeable.
  n.recording_active = [](const AppHandle& a) { return audio::recorder_installed(a); };
  n.set_wake_word_started = [](const AppHandle& a, bool v) {
    audio::audio_state(a)->wake_word_started.store(v);
  };
  n.set_trailing_wake_phrase = [](const AppHandle& a, const std::string& phrase) {
    // The phrase is a string, so it is written under its own mutex; the atomic wake_word_started
    // above needs none. A new phrase replaces one still pending.
    auto state = audio::audio_state(a);
    std::lock_guard lock(state->pending_wake_phrase_mu);
    state->pending_wake_phrase = phrase;
  };
  n.show_recording_overlay_if_enabled = [](const AppHandle& a) {
    overlay::show_recording_overlay_if_enabled(a);
  };
  n.hide_overlay_when_idle = [](const AppHandle& a) { overlay::hide_overlay_when_idle(a); };
  n.has_pending_result = [](const AppHandle& a) { return overlay::has_pending_result(a); };
  n.start_wake_word_listener = [](const AppHandle& a) { wake_word::start_wake_word_listener(a); };
  n.stop_wake_word_listener = [](const AppHandle& a) { wake_word::stop_wake_word_listener(a); };
  n.wake_word_listener_active = [](const AppHandle& a) {
    // A snapshot: the listener may start or stop right after the flag is read.
    return wake_word::wake_word_state(a).active->load();
  };
  n.load_llm_settings = [](const AppHandle& a) {
    auto l = llm::load_llm_connect_settings(a);
    shortcuts::LlmSettingsView v;
    v.onboarding_completed = l.onboarding_completed;
    v.enabled = l.enabled;
    // Matched by position again, but the third field here is the wake word, where
    // wire_prompt_modes passes the model.
    for (const auto& m : l.modes) v.modes.push_back({m.name, m.prompt, m.wake_word});
    v.command_enabled = l.command.enabled;
    v.command_model = l.command.model;
    return v;
  };
  n.save_llm_mode_wake_word = [](const AppHandle& a, size_t index,
                                 const std::string& word) -> Result<void> {
    // The index is checked inside the update, against the very list being changed, rather than
    // against a copy loaded earlier. The variable carries the answer out of the callback so that a
    // wrong index can be told from a failed update. With three modes, index 3 leaves it false and
    // the caller gets "Prompt 3 not found"; valid indexes are 0 to 2.
    bool found = false;
    auto updated = llm::update_llm_connect_settings(a, [&](llm::LLMConnectSettings& l) {
      found = index < l.modes.size();
      if (found) l.modes[index].wake_word = word;
      return found;
    });
    // A failed update is reported ahead of a wrong index, so the first error is the one the caller
    // sees.
    if (!updated) return std::move(updated).error();
    if (!found) return Error(fmt::format("Prompt {} not found", index));
    return {};
  };
  n.switch_active_mode = [](const AppHandle& a, size_t index, bool flash) {
    llm::switch_active_mode(a, index, flash);
  };
  n.start_selection_transform = [](const AppHandle& a, size_t index) {
    llm::start_selection_transform(a, index);
  };
  shortcuts::set_shortcut_dependencies(app, n);
}

// What the overlay needs: the session's flags, the transform flag, the
// listener's resume, the clipboard and the recent transcripts.
void wire_overlay(const AppHandle& app) {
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
  // Passes on the texts alone, in the order the history returns them. An empty history gives an
  // empty list, while a failed load gives the error.
  od.recent_transcripts = [](const AppHandle& a) -> Result<std::vector<std::string>> {
    auto entries = history::load_recent_transcripts(a);
    if (!entries) return std::move(entries).error();
    std::vector<std::string> texts;
    for (const auto& e : *entries) texts.push_back(e.text);
    return texts;
  };
  od.active_llm_prompt_name = [](const AppHandle& a) { return llm::active_prompt_name(a); };
  overlay::set_overlay_dependencies(app, od);
}

// Registers `make()` as the T of the registry unless one is there already.
template <typename T, typename Make>
void register_unless_present(const AppHandle& app, Make make) {
  // The factory is called only when the type is absent, so an earlier registration stays in use
  // and no second back end is created. The test and the registration are two steps, so wiring
  // belongs on a single thread.
  if (!app.state().get<T>()) app.state().manage<T>(make());
}

}  // namespace

// ---- the shell's steps served by the areas -------------------------------------

Result<std::string> transcribe_wav_file(const AppHandle& app, const std::filesystem::path& file) {
  // The audio area answers with a variant of text, error or cancellation, which is unpacked here
  // into the shell's Result. The flag is created for this call alone.
  auto out = audio::transcribe_wav_file(app, file, std::make_shared<std::atomic<bool>>(false));
  if (auto* text = std::get_if<std::string>(&out)) return *text;
  if (auto* e = std::get_if<Error>(&out)) return *e;
  return std::string();  // cancelled: nothing raises the flag
}

Result<std::string> apply_config_import(const AppHandle& app, const std::filesystem::path& file,
                                        cli::ImportStrategy strategy) {
  // The importer takes the path as text, so it is converted explicitly to UTF-8. On Windows
  // path::string() would go through the active code page, which cannot represent every file name.
  return config::apply_config_import(app, path_to_utf8(file), strategy);
}

Result<void> start_http_api(const AppHandle& app, uint16_t port) {
  return http_api::start_http_api_thread(app, port, http_api::http_api_state(app));
}

void dispatch_command(const AppHandle& app, const cli::CliCommand& command) {
  shortcuts::dispatch(app, command);
}

void start_wake_word_listener(const AppHandle& app) { wake_word::start_wake_word_listener(app); }

void stop_wake_word_listener(const AppHandle& app) { wake_word::stop_wake_word_listener(app); }

const ShellDependencies& shell_dependencies(const AppHandle& app) {
  return stored_dependency_record<ShellDependencies>(app);
}

void set_shell_dependencies(const AppHandle& app, const ShellDependencies& deps) {
  store_dependency_record(app, deps);
}

// ---- the wiring ----------------------------------------------------------------------

void wire_application(const AppHandle& app) {
  // The back ends go in ahead of the records whose functions may look them up. The factories are
  // passed as function addresses, not called here, so register_unless_present decides whether they
  // run.
  register_unless_present<platform::AudioHost>(app, &backends::audio_host);
  register_unless_present<platform::MasterVolume>(app, &backends::master_volume);
  register_unless_present<platform::CredentialStore>(app, &backends::credential_store);
  register_unless_present<platform::NetworkInfo>(app, &backends::network_info);

  wire_pipeline(app);
  wire_listener(app);
  wire_overlay(app);
  wire_llm(app);
  wire_prompt_modes(app);
  wire_shortcuts(app);
  // The phone server's record goes straight into the registry as a shared pointer, instead of
  // through a setter like the records above.
  app.state().manage(std::make_shared<smartmic::DesktopServices>(smartmic_desktop()));
}

void register_key_services(const AppHandle& app) {
  // KeyboardState stands for all three key services, since they are registered together below.
  // Code that registers its own KeyboardState beforehand must therefore supply KeyLayout and
  // KeyGrab as well.
  if (app.state().get<platform::KeyboardState>()) return;
  auto keys = backends::keys();
  // On failure none of the three is registered and the program carries on after the warning. Users
  // of these services have to cope with their absence, and a later call tries again because the
  // check above still finds nothing.
  if (!keys.ok()) {
    QLOG_WARN("quorril_lib::shortcuts::platform_windows", "Global shortcuts are unavailable: {}",
              keys.error().full());
    return;
  }
  // All three come from the same backends::keys() result, so keyboard, layout and grab belong to
  // one set.
  app.state().manage<platform::KeyboardState>(keys->keyboard);
  app.state().manage<platform::KeyLayout>(keys->layout);
  app.state().manage<platform::KeyGrab>(keys->grab);
}

}  // namespace quorril::app
