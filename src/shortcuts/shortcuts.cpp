/*
 * Carries out what a shortcut press or release means, mainly starting and stopping recordings.
 * handle_shortcut_key applies the guards and sends recording actions to push_to_talk or
 * toggle_to_talk, which decide from the shared TriggerState and leave the slow work to workers. A
 * start claims the trigger before its worker runs, and a stop clears it before its worker runs, so
 * a second key event sees the new state at once. Each such change advances the claim number, which
 * lets a failed start tell whether the trigger is still its own.
 */
#include "shortcuts/shortcuts.h"

#include "core/log.h"
#include "shortcuts/cli_dispatch.h"
#include "history/focus.h"
#include "shortcuts/guards.h"
#include "shortcuts/dependencies.h"

namespace quorril::shortcuts {
namespace {

RecordingTrigger kind_of(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::StartRecording:
      return RecordingTrigger::Standard;
    case ShortcutAction::StartRecordingCommand:
      return RecordingTrigger::Command;
    case ShortcutAction::StartRecordingLlmMode:
      return RecordingTrigger::Llm;
    default:
      return RecordingTrigger::None;
  }
}

// Takes the instant's own mutex, so it may be called with the trigger lock held, but not the other
// way round.
std::chrono::steady_clock::duration since(const AppHandle& app, std::mutex& mu,
                                          const std::chrono::steady_clock::time_point& instant) {
  std::lock_guard lock(mu);
  return app.clock()->steady_now() - instant;
}

void stamp(const AppHandle& app, std::mutex& mu, std::chrono::steady_clock::time_point& instant) {
  std::lock_guard lock(mu);
  instant = app.clock()->steady_now();
}

// A press starts when nothing is recording; a release stops only a recording of its own kind.
// Releasing the command shortcut during a standard recording does nothing.
void push_to_talk(const AppHandle& app, RecordingTrigger kind, bool released) {
  TriggerState& ts = trigger_state(app);
  std::unique_lock lock(ts.trigger_mu);
  if (!released && ts.active == RecordingTrigger::None) {
    start_recording_locked(app, kind, lock);
  } else if (released && ts.active == kind) {
    ts.active = RecordingTrigger::None;
    ++ts.claim;
    lock.unlock();
    spawn_stop_recording(app);
  }
}

// Acts on the release alone, so one press and release of the chord makes one change.
void toggle_to_talk(const AppHandle& app, RecordingTrigger kind, bool released) {
  if (!released) return;
  TriggerState& ts = trigger_state(app);
  std::unique_lock lock(ts.trigger_mu);
  if (ts.active == RecordingTrigger::None) {
    // With a stop at 1000 ms, a release at 1200 ms is ignored and one at 1250 ms starts a
    // recording.
    if (since(app, ts.stop_mu, ts.last_recording_stop) >= kToggleCooldown) {
      start_recording_locked(app, kind, lock);
    } else {
      QLOG_INFO(kShortcutsTarget, "ToggleToTalk start ignored (cooldown after stop)");
    }
  } else if (ts.active == kind) {
    // A release less than 250 ms after the start leaves the recording running.
    if (since(app, ts.start_mu, ts.last_recording_start) >= kToggleCooldown) {
      ts.active = RecordingTrigger::None;
      ++ts.claim;
      stamp(app, ts.stop_mu, ts.last_recording_stop);
      lock.unlock();
      spawn_stop_recording(app);
    }
  }
}

}  // namespace

const char* trigger_display_text(RecordingTrigger trigger) {
  switch (trigger) {
    case RecordingTrigger::None:
      return "None";
    case RecordingTrigger::Standard:
      return "Standard";
    case RecordingTrigger::Llm:
      return "Llm";
    case RecordingTrigger::Command:
      return "Command";
  }
  return "None";
}

RecordingTrigger trigger_of(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::Llm:
      return RecordingTrigger::Llm;
    case ProcessingMode::Command:
      return RecordingTrigger::Command;
    case ProcessingMode::Standard:
      break;
  }
  return RecordingTrigger::Standard;
}

ProcessingMode processing_mode_of(RecordingTrigger trigger) {
  switch (trigger) {
    case RecordingTrigger::Llm:
      return ProcessingMode::Llm;
    case RecordingTrigger::Command:
      return ProcessingMode::Command;
    default:
      return ProcessingMode::Standard;
  }
}

TriggerState& trigger_state(const AppHandle& app) {
  auto s = app.state().get<TriggerState>();
  if (!s) {
    auto fresh = std::make_shared<TriggerState>();
    // One second exceeds both the 250 ms cooldown and the 50 ms toggle gap, so the first use is
    // not mistaken for a repeat. The instants are set before the state is registered, so no other
    // thread sees them unset.
    const auto past = app.clock()->steady_now() - std::chrono::seconds(1);
    fresh->last_recording_start = past;
    fresh->last_recording_stop = past;
    fresh->last_voice_mode_toggle = past;
    app.state().manage(std::move(fresh));
    s = app.state().get<TriggerState>();
  }
  return *s;
}

RecordingTrigger active_trigger(const AppHandle& app) {
  TriggerState& ts = trigger_state(app);
  std::lock_guard lock(ts.trigger_mu);
  return ts.active;
}

void set_active_trigger(const AppHandle& app, RecordingTrigger trigger) {
  TriggerState& ts = trigger_state(app);
  std::lock_guard lock(ts.trigger_mu);
  ts.active = trigger;
  // Advances even if the value stays the same, so a start still in progress can no longer give
  // back its older claim.
  ++ts.claim;
}

// Checks and sets under one lock, so of two racing callers one gets a number and the other
// nullopt.
std::optional<uint64_t> claim_trigger(const AppHandle& app, RecordingTrigger kind) {
  TriggerState& ts = trigger_state(app);
  std::lock_guard lock(ts.trigger_mu);
  if (ts.active != RecordingTrigger::None) return std::nullopt;
  ts.active = kind;
  return ++ts.claim;
}

void give_back_trigger(const AppHandle& app, uint64_t claim) {
  TriggerState& ts = trigger_state(app);
  std::lock_guard lock(ts.trigger_mu);
  // For example, a start claims 5, the key is released and the stop makes it 6; if the start then
  // fails, its 5 no longer matches and the trigger is left alone.
  if (ts.claim != claim) return;  // stopped, cancelled or claimed anew meanwhile
  ts.active = RecordingTrigger::None;
  ++ts.claim;
}

// Returns with the caller's lock released, so a caller must not touch the trigger state afterwards
// without locking again.
void start_recording_locked(const AppHandle& app, RecordingTrigger kind,
                            std::unique_lock<std::mutex>& lock) {
  TriggerState& ts = trigger_state(app);
  ts.active = kind;
  const uint64_t claim = ++ts.claim;
  stamp(app, ts.start_mu, ts.last_recording_start);
  lock.unlock();
  history::remember_main_window_focus(app);
  // The worker holds its own copies of the handle, kind and claim, since it may outlive this call.
  spawn_worker(app, [app, kind, claim] {
    if (!shortcut_dependencies(app).begin_recording(app, processing_mode_of(kind))) {
      // Refused (a session still runs) or failed: a trigger left set would
      // make the next press a stop of nothing.
      give_back_trigger(app, claim);
      return;
    }
    QLOG_INFO(kShortcutsTarget, "Started {} recording", trigger_display_text(kind));
  });
}

void spawn_stop_recording(const AppHandle& app) {
  spawn_worker(app, [app] { stop_recording_thread(app); });
}

// Leaves the trigger alone: push_to_talk and toggle_to_talk have cleared it before starting this
// worker.
void stop_recording_thread(const AppHandle& app) {
  (void)shortcut_dependencies(app).stop_and_transcribe(app);
  QLOG_INFO(kShortcutsTarget, "Stopped recording");
}

void auto_stop_recording_thread(const AppHandle& app) {
  // Cleared before the stop, so a push-to-talk release arriving during transcription finds None
  // and does not start a second stop.
  set_active_trigger(app, RecordingTrigger::None);
  (void)shortcut_dependencies(app).stop_and_transcribe(app);
}

void handle_shortcut_key(const AppHandle& app, ShortcutAction action, uint32_t index, bool toggle,
                         bool released) {
  const ShortcutDependencies& n = shortcut_dependencies(app);
  switch (action) {
    case ShortcutAction::StartRecording:
    case ShortcutAction::StartRecordingCommand:
    case ShortcutAction::StartRecordingLlmMode: {
      if (action == ShortcutAction::StartRecordingCommand) {
        // The guard is asked only when nothing is recording, so it cannot keep a running command
        // recording from being stopped.
        if (active_trigger(app) == RecordingTrigger::None && check_command_mode(app, !released))
          return;
      } else if (action == ShortcutAction::StartRecordingLlmMode) {
        if (check_llm_mode(app, index, !released)) return;
        n.switch_active_mode(app, index, false);
      }
      const RecordingTrigger kind = kind_of(action);
      if (toggle) {
        toggle_to_talk(app, kind, released);
      } else {
        push_to_talk(app, kind, released);
      }
      return;
    }
    case ShortcutAction::PasteLastTranscript:
      if (!released) paste_last_transcript(app);
      return;
    case ShortcutAction::TransformSelectionLlmMode:
      if (released) n.start_selection_transform(app, index);
      return;
    case ShortcutAction::CancelRecording:
      // With no recording active the cancel key does nothing.
      if (!released && active_trigger(app) != RecordingTrigger::None) cancel_active_recording(app);
      return;
    case ShortcutAction::ToggleVoiceMode: {
      if (released) return;
      TriggerState& ts = trigger_state(app);
      {
        std::lock_guard lock(ts.voice_mu);
        const auto now = app.clock()->steady_now();
        // A press exactly 50 ms after the last accepted one is still ignored. Ignored presses do
        // not move the instant, so they do not extend the gap.
        if (now - ts.last_voice_mode_toggle <= kVoiceToggleGap) return;
        ts.last_voice_mode_toggle = now;
      }
      (void)app.events()->emit_all("voice-mode-toggle-requested", nullptr);
      return;
    }
  }
}

}  // namespace quorril::shortcuts
