/*
 * Turns saved key bindings into a sorted list of entries and runs one background thread that polls
 * the keyboard against it. Each tick first brings the reserved chords up to date, then either
 * records keys for the settings screen, idles, or looks for one press or release and passes it to
 * handle_shortcut_key. The entry list is shared with callers on other threads through its shared
 * mutex: changes take it exclusively, the poller takes it shared and drops it before calling a
 * handler. What is currently held lives in the poller itself, so replacing the list does not lose
 * a pending release. Starting may be repeated to reload bindings, but stopping is final.
 */
#include "shortcuts/registry.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/keyboard.h"
#include "settings/settings.h"
#include "clipboard/paste_activity.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {
namespace {

// Returns the application's single T, creating a default one on first use. The reference stays
// valid after the local pointer is gone because the application state keeps its own pointer to the
// object.
template <typename T>
T& registered(const AppHandle& app) {
  auto s = app.state().get<T>();
  if (!s) {
    app.state().manage(std::make_shared<T>());
    // Reads the state back instead of using the object just made, so the reference is to the
    // instance the application state really holds.
    s = app.state().get<T>();
  }
  return *s;
}

// Longest chord first, so when two chords complete in the same tick the one with more keys is
// reported first. The sort is stable, so entries with equal key counts keep their relative order.
void sort_entries(std::vector<RegisteredShortcut>& entries) {
  if (entries.size() < 2) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RegisteredShortcut& a, const RegisteredShortcut& b) {
                     return a.keys.size() > b.keys.size();
                   });
}

// Without a keyboard every key reads as up. Codes above 0xFFFF are rejected before the cast, which
// would otherwise wrap: 0x10041 would read as 0x41.
bool key_down(platform::KeyboardState* keyboard, uint32_t vk) {
  return keyboard != nullptr && vk <= 0xFFFF && keyboard->is_key_down(static_cast<uint16_t>(vk));
}

// Windows virtual-key codes of Ctrl, Shift, Alt and the left Windows key. matching_tick refuses a
// press while one of these is down that the chord does not contain.
constexpr uint32_t kModifierCodes[] = {17, 16, 18, 91};

// The record mode of the recording entries (the first one's toggle flag).
bool recording_toggle(const ShortcutRegistryState& reg) {
  for (const auto& e : reg.entries) {
    if (is_recording_action(e.action)) return e.toggle;
  }
  return false;
}

// Claimed by the first start_shortcut_system that starts the thread, which
// it keeps for stop_shortcut_system to join.
struct PollingClaim {
  std::atomic<bool> claimed{false};
  std::mutex mu;
  std::thread thread;
  PollingClaim() = default;
  PollingClaim(const PollingClaim&) = delete;
  PollingClaim& operator=(const PollingClaim&) = delete;
  // The thread holds the application, so this runs after it has ended, or
  // on the thread itself as it drops the last reference.
  ~PollingClaim() {
    // A thread that never started, or that stop_shortcut_system has already moved out, is not
    // joinable and needs nothing. Destroying a std::thread that is still joinable would terminate
    // the process.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      // The poller cannot join itself; it returns right after dropping the
      // handle and touches nothing of this claim.
      thread.detach();
    } else {
      thread.join();
    }
  }
};

}  // namespace

ShortcutState& shortcut_state(const AppHandle& app) { return registered<ShortcutState>(app); }
ShortcutRegistryState& shortcut_registry(const AppHandle& app) {
  return registered<ShortcutRegistryState>(app);
}

// Makes one entry per binding that parses to at least one key. Only recording actions can get the
// toggle flag, and any record mode other than "toggle_to_talk" means push-to-talk.
std::vector<RegisteredShortcut> build_shortcut_entries(const settings::AppSettings& s,
                                                       platform::KeyLayout* layout) {
  const bool toggle = s.record_mode == "toggle_to_talk";
  // Points into the settings passed in, so rows must not outlive this call. The index is
  // zero-based: llm_mode_3_shortcut gets index 2.
  struct Row {
    const std::string* binding;
    ShortcutAction action;
    uint32_t index;
  };
  const Row rows[] = {
      {&s.record_shortcut, ShortcutAction::StartRecording, 0},
      {&s.command_shortcut, ShortcutAction::StartRecordingCommand, 0},
      {&s.last_transcript_shortcut, ShortcutAction::PasteLastTranscript, 0},
      {&s.cancel_shortcut, ShortcutAction::CancelRecording, 0},
      {&s.llm_mode_1_shortcut, ShortcutAction::StartRecordingLlmMode, 0},
      {&s.llm_mode_2_shortcut, ShortcutAction::StartRecordingLlmMode, 1},
      {&s.llm_mode_3_shortcut, ShortcutAction::StartRecordingLlmMode, 2},
      {&s.llm_mode_4_shortcut, ShortcutAction::StartRecordingLlmMode, 3},
      {&s.llm_transform_1_shortcut, ShortcutAction::TransformSelectionLlmMode, 0},
      {&s.llm_transform_2_shortcut, ShortcutAction::TransformSelectionLlmMode, 1},
      {&s.llm_transform_3_shortcut, ShortcutAction::TransformSelectionLlmMode, 2},
      {&s.llm_transform_4_shortcut, ShortcutAction::TransformSelectionLlmMode, 3},
      {&s.voice_mode_toggle_shortcut, ShortcutAction::ToggleVoiceMode, 0},
  };
  std::vector<RegisteredShortcut> entries;
  for (const Row& row : rows) {
    KeyList keys = parse_binding(*row.binding, layout);
    if (keys.empty()) continue;
    entries.push_back(
        {row.action, row.index, std::move(keys), is_recording_action(row.action) && toggle});
  }
  sort_entries(entries);
  return entries;
}

void start_shortcut_system(const AppHandle& app) {
  settings::AppSettings s = settings::load_settings(app);
  // Loading and parsing happen before the registry lock is taken, so the poller is not held up by
  // them.
  auto entries = build_shortcut_entries(s, active_layout(app));
  ShortcutState& state = shortcut_state(app);
  ShortcutRegistryState& reg = shortcut_registry(app);
  {
    std::unique_lock lock(reg.mu);
    reg.entries = std::move(entries);
  }
  (void)trigger_state(app);  // instants start one second in the past
  // On a repeated call the list above has already been replaced, and the running poller picks it
  // up at its next tick.
  if (state.polling_started.load()) return;
  // The flag is raised by the thread itself; a second start racing the first
  // thread's start-up is kept out by this one-time claim.
  PollingClaim& claim = registered<PollingClaim>(app);
  if (claim.claimed.exchange(true)) return;
  try {
    // Held while the thread object is assigned, because stop_shortcut_system moves the same object
    // out under this mutex.
    std::lock_guard lock(claim.mu);
    // The lambda copies the handle, so the application stays alive for as long as the poller runs.
    claim.thread = std::thread([app] { keyboard_polling_loop(app); });
  } catch (const std::system_error& e) {
    // Gives the claim back so that a later call can try again.
    claim.claimed.store(false);
    QLOG_ERROR(kPlatformTarget, "Failed to start the keyboard polling thread: {}", e.what());
  }
}

void stop_shortcut_system(const AppHandle& app) {
  // Nothing in this file lowers this flag or the claim again, so a later start_shortcut_system
  // refreshes the entries without starting a thread.
  shortcut_state(app).stop_polling.store(true);
  PollingClaim& claim = registered<PollingClaim>(app);
  std::thread t;
  {
    std::lock_guard lock(claim.mu);
    // Moved out under the lock and joined after it, so the wait does not hold the mutex. A second
    // call finds an empty thread and returns at once.
    t = std::move(claim.thread);
  }
  // A thread cannot join itself, so a call made on the polling thread raises the flag and returns;
  // the loop then ends after its current tick.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void register_binding(const AppHandle& app, ShortcutAction action, uint32_t index, KeyList keys) {
  ShortcutRegistryState& reg = shortcut_registry(app);
  std::unique_lock lock(reg.mu);
  // For actions other than the two prompt-mode ones the index is ignored when searching and stored
  // as 0, so such an action keeps a single entry whatever index is passed.
  const bool indexed = action == ShortcutAction::StartRecordingLlmMode ||
                       action == ShortcutAction::TransformSelectionLlmMode;
  auto it = std::find_if(reg.entries.begin(), reg.entries.end(), [&](const RegisteredShortcut& e) {
    return e.action == action && (!indexed || e.index == index);
  });
  if (it != reg.entries.end()) {
    // Only the keys change; the entry keeps its toggle flag.
    it->keys = std::move(keys);
  } else {
    bool toggle = false;
    if (is_recording_action(action)) {
      auto first =
          std::find_if(reg.entries.begin(), reg.entries.end(),
                       [](const RegisteredShortcut& e) { return is_recording_action(e.action); });
      // A new recording entry takes over the flag of the first existing one, so all recording
      // shortcuts work in the same mode.
      toggle = first != reg.entries.end() && first->toggle;
    }
    reg.entries.push_back({action, indexed ? index : 0, std::move(keys), toggle});
  }
  sort_entries(reg.entries);
}

void apply_record_mode(const AppHandle& app, const std::string& record_mode) {
  ShortcutRegistryState& reg = shortcut_registry(app);
  std::unique_lock lock(reg.mu);
  const bool toggle = record_mode == "toggle_to_talk";
  // Key counts do not change here, so the list stays sorted.
  for (auto& e : reg.entries) {
    if (is_recording_action(e.action)) e.toggle = toggle;
  }
}

// ---- polling ----------------------------------------------------------------------

KeyboardPoller::KeyboardPoller(AppHandle app) : app_(std::move(app)) {}

// Works out the chords that should be reserved now and calls the platform only when they differ
// from the last set.
void KeyboardPoller::update_grabs() {
  auto grab = app_.state().get<platform::KeyGrab>();
  if (!grab) return;
  ShortcutState& state = shortcut_state(app_);
  std::vector<KeyList> wanted;
  // The settings screen's suspension and the capture give every key back to
  // the focused window; a paste's own keys leave the chords reserved. The
  // cancel chord acts only on a running recording and is an editing chord
  // elsewhere (Ctrl+Backspace deletes a word): it is reserved only then.
  if (!state.capture_mode.load() && !state.suspended.load()) {
    // Read before the registry lock is taken, so the trigger lock is not acquired inside it.
    const bool recording = active_trigger(app_) != RecordingTrigger::None;
    ShortcutRegistryState& reg = shortcut_registry(app_);
    std::shared_lock lock(reg.mu);
    for (const auto& e : reg.entries) {
      if (e.keys.empty()) continue;
      if (e.action == ShortcutAction::CancelRecording && !recording) continue;
      wanted.push_back(e.keys);
    }
  }
  if (grabbed_ && *grabbed_ == wanted) return;
  // Remembered before the result is known, so a failure is logged once per change of the set and
  // not every 32 ms.
  grabbed_ = wanted;
  if (auto r = grab->set_grabbed_chords(wanted); !r.ok()) {
    QLOG_WARN(kPlatformTarget, "Some shortcuts also reach the focused application: {}",
              r.error().full());
  }
}

void KeyboardPoller::release_grabs() {
  if (!grabbed_ || grabbed_->empty()) return;
  grabbed_ = std::vector<KeyList>{};
  if (auto grab = app_.state().get<platform::KeyGrab>()) (void)grab->set_grabbed_chords({});
}

void KeyboardPoller::tick() {
  // Comes before the early returns below, so chords are also given back in the ticks where capture
  // or suspension begins.
  update_grabs();
  ShortcutState& state = shortcut_state(app_);
  if (state.capture_mode.load()) {
    capture_tick();
    // Set after the call, so the first capture_tick still sees false and takes its baseline of
    // keys already down.
    capturing_ = true;
    return;
  }
  capturing_ = false;
  // held_ is left as it is while idle: a chord let go meanwhile reports its release at the first
  // matching tick afterwards.
  if (state.suspended.load() || clipboard::paste_activity(app_).pasting.load()) return;
  matching_tick();
}

void KeyboardPoller::capture_tick() {
  auto keyboard = app_.state().get<platform::KeyboardState>();
  auto read_down = [&] {
    std::set<uint32_t> down;
    for (uint32_t vk = 1; vk <= 254; ++vk) {
      if (key_down(keyboard.get(), vk)) down.insert(vk);
    }
    return down;
  };
  // Keys already down when capture begins, such as those of a shortcut that opened it, count as
  // old and are not recorded until pressed again.
  if (!capturing_) previous_keys_ = read_down();
  std::set<uint32_t> now = read_down();
  platform::KeyLayout* layout = active_layout(app_);
  ShortcutState& state = shortcut_state(app_);
  for (uint32_t vk : now) {
    if (previous_keys_.count(vk) != 0) continue;
    // The left mouse button, Enter and Escape cannot become part of a binding.
    if (vk == 1 || vk == 13 || vk == 27) continue;
    std::string name = vk_to_key_name(vk, layout);
    // Skips names that are "key" followed by digits alone, such as "key200"; a longer name that
    // merely begins with "key" passes.
    if (name.rfind("key", 0) == 0 && name.size() > 3 &&
        std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::lock_guard lock(state.captured_mu);
    // Each key is listed once, in the order first pressed, and stays listed after it is let go.
    if (std::find(state.captured_keys.begin(), state.captured_keys.end(), vk) !=
        state.captured_keys.end())
      continue;
    state.captured_keys.push_back(vk);
    (void)app_.events()->emit_all(
        "shortcut-capture-update",
        nlohmann::json{{"keys", vk_list_to_key_names(state.captured_keys, layout)}});
  }
  previous_keys_ = std::move(now);
}

// Reports at most one transition per tick; others wait for the following ticks.
void KeyboardPoller::matching_tick() {
  auto keyboard = app_.state().get<platform::KeyboardState>();
  ShortcutRegistryState& reg = shortcut_registry(app_);
  std::shared_lock lock(reg.mu);
  const auto now = app_.clock()->steady_now();
  auto report = [&](const RegisteredShortcut& e, bool released) {
    // Copied first, because once the lock is dropped another thread may change the list that e
    // refers to.
    RegisteredShortcut entry = e;
    lock.unlock();
    handle_shortcut_key(app_, entry.action, entry.index, entry.toggle, released);
  };
  for (const RegisteredShortcut& e : reg.entries) {
    const EntryKey key{e.action, e.index};
    // An emptied entry is skipped unless it was held; then it counts as up and its release goes
    // out below.
    if (e.keys.empty() && held_.count(key) == 0) continue;
    bool all_down = !e.keys.empty();
    for (uint32_t k : e.keys) {
      if (!key_down(keyboard.get(), k)) {
        all_down = false;
        break;
      }
    }
    const bool held = held_.count(key) != 0;
    if (all_down) {
      bool extra = false;
      for (uint32_t m : kModifierCodes) {
        if (std::find(e.keys.begin(), e.keys.end(), m) == e.keys.end() &&
            key_down(keyboard.get(), m)) {
          extra = true;
          break;
        }
      }
      // An extra modifier blocks only a new press. With Ctrl+A held, adding Shift neither releases
      // nor repeats it.
      if (extra || held) continue;
      auto last = last_press_.find(key);
      // Measured from the last accepted press. After one at 0 ms, a new press seen at 96 and 128
      // ms is skipped, but if still down at 160 ms it fires.
      if (last != last_press_.end() && now - last->second < kPressDebounce) continue;
      QLOG_DEBUG(kPlatformTarget, "Shortcut Pressed: {}", action_debug_text(e.action, e.index));
      last_press_[key] = now;
      held_.insert(key);
      report(e, false);
      return;
    }
    if (held) {
      QLOG_DEBUG(kPlatformTarget, "Shortcut Released: {}", action_debug_text(e.action, e.index));
      held_.erase(key);
      report(e, true);
      return;
    }
  }
  // A held action whose entry left the list (a rebuilt registry without that
  // binding) still owes its release.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    // Copied because erasing the element below would leave a reference dangling.
    const EntryKey key = *it;
    const bool listed =
        std::any_of(reg.entries.begin(), reg.entries.end(), [&](const RegisteredShortcut& e) {
          return e.action == key.first && e.index == key.second;
        });
    if (listed) continue;
    held_.erase(it);
    // The entry that carried the flag is gone, so the mode is taken from the recording entries
    // that remain.
    const bool toggle = is_recording_action(key.first) && recording_toggle(reg);
    QLOG_DEBUG(kPlatformTarget, "Shortcut Released: {}", action_debug_text(key.first, key.second));
    lock.unlock();
    handle_shortcut_key(app_, key.first, key.second, toggle, true);
    return;
  }
}

void keyboard_polling_loop(const AppHandle& app) {
  ShortcutState& state = shortcut_state(app);
  state.polling_started.store(true);
  QLOG_DEBUG(kPlatformTarget, "Starting Windows keyboard polling");
  KeyboardPoller poller(app);
  while (!state.stop_polling.load()) {
    poller.tick();
    app.clock()->sleep_for(kPollInterval);
  }
  poller.release_grabs();
}

}  // namespace quorril::shortcuts
