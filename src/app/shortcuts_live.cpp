/*
 * Fills the shortcut system's dependency record with small functions that forward to the recording
 * pipeline, the overlay, the wake-word listener and the language-model area, and registers the key
 * services if they are not there yet. The functions receive the app handle on each call and
 * capture nothing, so they look up current state when they run. In wire_subsystems this runs just
 * before start_shortcut_system, which needs the record.
 */
#include "app/shortcuts_live.h"

#include <mutex>

#include "app/backends.h"

#include "pipeline/audio.h"
#include "audio/helpers.h"
#include "audio/microphone.h"
#include "pipeline/types.h"
#include "dictionary/store.h"
#include "wake_word/listener.h"
#include "core/log.h"
#include "overlay/overlay.h"
#include "platform/key_layout.h"
#include "platform/keyboard.h"
#include "shortcuts/modifiers.h"
#include "shortcuts/dependencies.h"
#include "llm/connect_settings.h"
#include "llm/llm.h"
#include "llm/transform.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {

void install_live_shortcuts(const AppHandle& app) {
  // KeyboardState stands for all three key services, since they are registered together below. If
  // one is already present, no keys are opened and the existing registration stays.
  if (!app.state().get<platform::KeyboardState>()) {
    auto keys = app::backends::keys();
    if (keys.ok()) {
      app.state().manage<platform::KeyboardState>(keys->keyboard);
      app.state().manage<platform::KeyLayout>(keys->layout);
      app.state().manage<platform::KeyGrab>(keys->grab);
    } else {
      // A failure here is not fatal: the dependency record is still installed below.
      QLOG_WARN("quorril_lib::shortcuts::platform_windows", "Global shortcuts are unavailable: {}",
                keys.error().full());
    }
  }
  ShortcutDependencies n;
  n.begin_recording = [](const AppHandle& a, ProcessingMode mode) {
    return audio::begin_recording(a, mode);
  };
  // Reduces the outcome to whether there was a value; the value itself is dropped.
  n.stop_and_transcribe = [](const AppHandle& a) {
    return audio::stop_and_transcribe(a).has_value();
  };
  n.cancel_audio_recording = [](const AppHandle& a) { audio::cancel_audio_recording(a); };
  // The explicit return type keeps this a reference, as an atomic cannot be copied. It points into
  // the audio state, which must outlive its use.
  n.paste_last_flag = [](const AppHandle& a) -> std::atomic<bool>& {
    return audio::audio_state(a)->paste_last_running;
  };
  n.paste_last_transcription = [](const AppHandle& a, const std::string& text) {
    audio::paste_last_transcription(a, text);  // lowers paste_last_running at its end
  };
  // Asks whether a recorder is installed, whereas the overlay's recording_active reads the
  // `active` flag.
  n.recording_active = [](const AppHandle& a) { return audio::recorder_installed(a); };
  n.set_wake_word_started = [](const AppHandle& a, bool v) {
    audio::audio_state(a)->wake_word_started.store(v);
  };
  n.set_trailing_wake_phrase = [](const AppHandle& a, const std::string& phrase) {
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
    return wake_word::wake_word_state(a).active->load();
  };
  // The language-model settings and modes.
  n.load_llm_settings = [](const AppHandle& a) {
    auto l = llm::load_llm_connect_settings(a);
    LlmSettingsView v;
    v.onboarding_completed = l.onboarding_completed;
    v.enabled = l.enabled;
    // The order of the modes is kept, so a position in this view is also the index that
    // save_llm_mode_wake_word expects.
    for (const auto& m : l.modes) v.modes.push_back({m.name, m.prompt, m.wake_word});
    v.command_enabled = l.command.enabled;
    v.command_model = l.command.model;
    return v;
  };
  n.save_llm_mode_wake_word = [](const AppHandle& a, size_t index,
                                 const std::string& word) -> Result<void> {
    bool found = false;
    auto updated = llm::update_llm_connect_settings(a, [&](llm::LLMConnectSettings& l) {
      // The range is checked against the settings being updated, not an earlier copy, as the list
      // may have shrunk. With three modes, index 3 writes nothing and ends in "Prompt 3 not
      // found".
      found = index < l.modes.size();
      if (found) l.modes[index].wake_word = word;
      return found;
    });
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
  set_shortcut_dependencies(app, n);
}

}  // namespace quorril::shortcuts
