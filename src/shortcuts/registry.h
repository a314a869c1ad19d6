// The shortcut registry and the keyboard polling thread. One thread, started
// once for the life of the process, reads the key state of every binding's
// keys every 32 ms, turns each chord into press and release transitions and
// hands them to handle_shortcut_key (shortcuts.h). The same thread records
// key chords for the settings screen while capture mode is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/app.h"
#include "shortcuts/state.h"
#include "shortcuts/types.h"

namespace quorril::settings {
struct AppSettings;
}

namespace quorril::shortcuts {

inline constexpr const char* kPlatformTarget = "quorril_lib::shortcuts::platform_windows";
inline constexpr std::chrono::milliseconds kPollInterval{32};
inline constexpr std::chrono::milliseconds kPressDebounce{150};

struct RegisteredShortcut {
  ShortcutAction action = ShortcutAction::StartRecording;
  uint32_t index = 0;  // prompt-mode index of the two prompt-mode actions
  KeyList keys;
  bool toggle = false;  // toggle-to-talk; only ever true for recording actions
  bool operator==(const RegisteredShortcut&) const = default;
};

// The managed registry: entries sorted by key count, longest first (stable).
struct ShortcutRegistryState {
  std::shared_mutex mu;
  std::vector<RegisteredShortcut> entries;
};

// The registered states (registered on first use).
ShortcutState& shortcut_state(const AppHandle& app);
ShortcutRegistryState& shortcut_registry(const AppHandle& app);

// The entries of the thirteen bindings of `s` (blank or unknown bindings give
// none), sorted longest first.
std::vector<RegisteredShortcut> build_shortcut_entries(const settings::AppSettings& s,
                                                       platform::KeyLayout* layout);

// Builds the registry from the saved bindings (replacing the list of an
// existing registry) and starts the polling thread unless it runs already.
void start_shortcut_system(const AppHandle& app);

// Replaces the key list of the action's entry (the first with the same action
// and, for the prompt-mode actions, the same index) or appends an entry, then
// sorts again. An empty key list is stored as is and never fires.
void register_binding(const AppHandle& app, ShortcutAction action, uint32_t index, KeyList keys);

// Sets `toggle` of every recording entry: true exactly for "toggle_to_talk".
void apply_record_mode(const AppHandle& app, const std::string& record_mode);

// The poller's own state and one tick of its loop (without the sleep), so
// tests can drive it tick by tick. Owned by the polling thread.
class KeyboardPoller {
 public:
  explicit KeyboardPoller(AppHandle app);
  // One tick: capture, idle or matching, as chosen by the flags now.
  void tick();
  // Gives every reserved chord back (the polling's end).
  void release_grabs();

 private:
  void capture_tick();
  void matching_tick();
  // Keeps the reserved chords (platform::KeyGrab) equal to the registry's
  // while matching, the cancel chord only while a recording runs; none while
  // capturing or suspended by the user.
  void update_grabs();

  // An entry is known by its action and prompt-mode index, so a press and
  // its release stay paired while the list is re-sorted or rebuilt.
  using EntryKey = std::pair<ShortcutAction, uint32_t>;

  AppHandle app_;
  std::map<EntryKey, std::chrono::steady_clock::time_point> last_press_;
  std::set<EntryKey> held_;
  std::set<uint32_t> previous_keys_;
  bool capturing_ = false;
  std::optional<std::vector<KeyList>> grabbed_;  // unset until the first update
};

// Body of the polling thread: raises polling_started, then ticks every 32 ms
// until ShortcutState::stop_polling is raised, and gives the reserved chords
// back.
void keyboard_polling_loop(const AppHandle& app);

// Ends the polling thread for good (at exit): raises stop_polling and waits
// for the thread's last tick, at most one poll interval, after which no
// chord is reserved. Does nothing when no thread was started.
void stop_shortcut_system(const AppHandle& app);

}  // namespace quorril::shortcuts
