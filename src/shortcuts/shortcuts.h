// What a shortcut transition does: push-to-talk and toggle-to-talk for the
// recording shortcuts, resting on one value, the RecordingTrigger of the
// running recording, shared with the command-line dispatch and the wake-word
// actions. Starts and stops run on short-lived worker threads so the polling
// thread never waits for audio or transcription.
//
// Lock order: the active-trigger lock is taken before the locks of the start
// and stop instants, never after; the main-window focus query is never made
// while the active-trigger lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/app.h"
#include "core/processing_mode.h"
#include "shortcuts/types.h"

namespace quorril::shortcuts {

inline constexpr const char* kShortcutsTarget = "quorril_lib::shortcuts::shortcuts";
inline constexpr std::chrono::milliseconds kToggleCooldown{250};
inline constexpr std::chrono::milliseconds kVoiceToggleGap{50};

enum class RecordingTrigger : uint8_t { None = 0, Standard = 1, Llm = 2, Command = 3 };

// "None", "Standard", "Llm", "Command".
const char* trigger_display_text(RecordingTrigger trigger);
// The processing mode a trigger starts (None gives Standard).
ProcessingMode processing_mode_of(RecordingTrigger trigger);
// The trigger of a recording started in `mode` (the inverse of the above).
RecordingTrigger trigger_of(ProcessingMode mode);

// The trigger and its instants, each behind its own mutex; created on first
// use with the instants one second in the past (managed state).
struct TriggerState {
  std::mutex trigger_mu;
  RecordingTrigger active = RecordingTrigger::None;
  // Advanced at every change of `active`: a start that fails gives its claim
  // back only while nothing has changed the trigger since it claimed it.
  uint64_t claim = 0;
  std::mutex start_mu;
  std::chrono::steady_clock::time_point last_recording_start;
  std::mutex stop_mu;
  std::chrono::steady_clock::time_point last_recording_stop;
  std::mutex voice_mu;
  std::chrono::steady_clock::time_point last_voice_mode_toggle;
};
TriggerState& trigger_state(const AppHandle& app);

// Reads or sets the active trigger under its lock.
RecordingTrigger active_trigger(const AppHandle& app);
void set_active_trigger(const AppHandle& app, RecordingTrigger trigger);

// Called by the polling thread for each transition of a registry entry.
void handle_shortcut_key(const AppHandle& app, ShortcutAction action, uint32_t index, bool toggle,
                         bool released);

// The start sequence, entered with `lock` holding the trigger lock and the
// trigger None: claims the trigger for `kind` and stamps the start instant,
// releases the lock, remembers the main window's focus and starts the worker
// that calls begin_recording in the kind's processing mode. When that start
// is refused or fails, the claim is given back (the trigger returns to None
// unless it has changed meanwhile).
void start_recording_locked(const AppHandle& app, RecordingTrigger kind,
                            std::unique_lock<std::mutex>& lock);

// Claims the trigger for `kind` when it is None (no start sequence, no
// instant), and gives a claim back; for starts that run on the caller's
// thread (the wake-word phrases). The claim is the token of the change.
std::optional<uint64_t> claim_trigger(const AppHandle& app, RecordingTrigger kind);
void give_back_trigger(const AppHandle& app, uint64_t claim);

// Starts a worker running stop_recording_thread.
void spawn_stop_recording(const AppHandle& app);
// Worker bodies.
void stop_recording_thread(const AppHandle& app);
void auto_stop_recording_thread(const AppHandle& app);

}  // namespace quorril::shortcuts
