#include "app/shortcuts_live.h"

#include <mutex>

#include "app/backends.h"

#include "pipeline/audio.h"
#include "pipeline/dependencies.h"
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
#include "shortcuts/neighbours.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {
namespace {

}  // namespace

void install_live_neighbours(const AppHandle& app) {
  if (!app.state().get<platform::KeyboardState>()) {
    auto keys = app::backends::keys();
    if (keys.ok()) {
      app.state().manage<platform::KeyboardState>(keys->keyboard);
      app.state().manage<platform::KeyLayout>(keys->layout);
      app.state().manage<platform::KeyGrab>(keys->grab);
    } else {
      QLOG_WARN("quorril_lib::shortcuts::platform_windows", "Global shortcuts are unavailable: {}",
                keys.error().full());
    }
  }
  Neighbours& n = neighbours(app);
  n.begin_recording = [](const AppHandle& a, ProcessingMode mode) {
    return audio::begin_recording(a, mode);
  };
  n.stop_and_transcribe = [](const AppHandle& a) {
    return audio::stop_and_transcribe(a).has_value();
  };
  n.cancel_audio_recording = [](const AppHandle& a) { audio::cancel_audio_recording(a); };
  n.paste_last_in_progress = &audio::audio_state(app)->paste_last_running;
  n.paste_last_transcription = [](const AppHandle& a, const std::string& text) {
    audio::paste_last_transcription(a, text);  // lowers paste_last_running at its end
  };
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
}

}  // namespace quorril::shortcuts
