/*
 * Maps each command type to one action and decides whether a toggle request starts or stops a
 * recording. dispatch picks the handler; most recording commands pass a mode guard first, then end
 * in toggle_recording, which decides under trigger_mu from the active trigger and the two cooldown
 * instants.
 */
#include "shortcuts/cli_dispatch.h"

#include <variant>

#include "core/log.h"
#include "history/history.h"
#include "settings/settings.h"
#include "history/focus.h"
#include "shortcuts/guards.h"
#include "shortcuts/dependencies.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {
namespace {

// Joins the handlers into one overload set, so a command type without a handler does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Turns a number counted from 1 into an index: 1 gives 0, 4 gives 3. A 0 also gives 0 instead of
// wrapping to a huge size_t.
size_t mode_index(uint8_t n) { return n == 0 ? 0 : static_cast<size_t>(n - 1); }

// Takes the instant by reference so that it is read only once mu is held.
std::chrono::steady_clock::duration since(const AppHandle& app, std::mutex& mu,
                                          const std::chrono::steady_clock::time_point& instant) {
  std::lock_guard lock(mu);
  return app.clock()->steady_now() - instant;
}

}  // namespace

void dispatch(const AppHandle& app, const cli::CliCommand& command) {
  const ShortcutDependencies& n = shortcut_dependencies(app);
  std::visit(
      Overloaded{
          [&](const cli::Import&) {
            QLOG_WARN(kDispatchTarget,
                      "cli_dispatch::dispatch called with Import; handled separately");
          },
          [&](const cli::Transcribe&) {
            QLOG_WARN(kDispatchTarget,
                      "cli_dispatch::dispatch called with Transcribe; handled separately");
          },
          [&](const cli::Transcription&) { toggle_recording(app, ProcessingMode::Standard); },
          [&](const cli::TranscriptionCommand&) {
            // The guard runs only when nothing is recording, so a running command recording can
            // still be stopped after the mode is turned off.
            if (active_trigger(app) == RecordingTrigger::None && check_command_mode(app, true))
              return;
            toggle_recording(app, ProcessingMode::Command);
          },
          [&](const cli::PasteLast&) { paste_last_transcript(app); },
          [&](const cli::Cancel&) {
            if (active_trigger(app) != RecordingTrigger::None) cancel_active_recording(app);
          },
          [&](const cli::VoiceMode&) {
            (void)app.events()->emit_all("voice-mode-toggle-requested", nullptr);
          },
          [&](const cli::Quit&) { n.request_exit(app, 0); },
          [&](const cli::LlmMode& m) {
            const size_t index = mode_index(m.n);
            if (check_llm_mode(app, index, true)) return;
            // Comes first because toggle_recording receives only the processing mode, not the
            // index.
            n.switch_active_mode(app, index, false);
            toggle_recording(app, ProcessingMode::Llm);
          },
          [&](const cli::LlmTransform& m) { n.start_selection_transform(app, mode_index(m.n)); },
      },
      command);
}

void toggle_recording(const AppHandle& app, ProcessingMode mode) {
  const auto k = trigger_of(mode);
  TriggerState& ts = trigger_state(app);
  std::unique_lock lock(ts.trigger_mu);
  if (ts.active == k) {
    // Strictly less: 100 ms after the start the request is dropped, at exactly 250 ms it stops the
    // recording.
    if (since(app, ts.start_mu, ts.last_recording_start) < kToggleCooldown) return;
    ts.active = RecordingTrigger::None;
    ++ts.claim;
    {
      std::lock_guard stop_lock(ts.stop_mu);
      ts.last_recording_stop = app.clock()->steady_now();
    }
    // Released before the stop is handed over, so that work run inline does not execute under
    // trigger_mu.
    lock.unlock();
    spawn_stop_recording(app);
    return;
  }
  if (ts.active != RecordingTrigger::None) return;
  if (since(app, ts.stop_mu, ts.last_recording_stop) < kToggleCooldown) {
    QLOG_INFO(kShortcutsTarget, "ToggleToTalk start ignored (cooldown after stop)");
    return;
  }
  // trigger_mu is still held here, so the idle check above still applies when the start begins.
  start_recording_locked(app, k, lock);
}

void paste_last_transcript(const AppHandle& app) {
  settings::AppSettings s = settings::load_settings(app);
  std::vector<history::HistoryEntry> entries;
  std::string reason;
  if (s.persist_history) {
    auto h = history::load_history(app);
    if (h.ok()) {
      entries = std::move(h->entries);
    } else {
      reason = h.error().full();
    }
  } else {
    entries = history::in_memory_history(app).entries;
  }
  // A failed load does not fall back to the in-memory history. An empty list always ends with a
  // reason, so front() below has an entry.
  if (reason.empty() && entries.empty()) reason = "History is empty";
  if (!reason.empty()) {
    QLOG_WARN(kShortcutsTarget, "Paste last transcript: no transcript available ({})", reason);
    return;
  }
  std::string text = entries.front().text;
  const ShortcutDependencies& n = shortcut_dependencies(app);
  bool expected = false;
  // Only the request that turns the flag from false to true goes on; paste_last_transcription has
  // to lower it again.
  if (!n.paste_last_flag(app).compare_exchange_strong(expected, true)) {
    QLOG_DEBUG(kShortcutsTarget, "Paste last transcript: already running, request ignored");
    return;
  }
  spawn_worker(
      app, [app, text = std::move(text)] { shortcut_dependencies(app).paste_last_transcription(app, text); });
}

void cancel_active_recording(const AppHandle& app) {
  set_active_trigger(app, RecordingTrigger::None);
  shortcut_dependencies(app).cancel_audio_recording(app);
}

}  // namespace quorril::shortcuts
