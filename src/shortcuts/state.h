// Runtime flags of the shortcut system that other subsystems read or raise.
#pragma once

#include <atomic>

namespace quorril::shortcuts {

// The managed shortcut runtime flags (registered once in the application's
// state registry).
struct ShortcutState {
  // While set, the keyboard polling thread matches no shortcut. Set by the
  // settings screen and, around its simulated keys, by a paste.
  std::atomic<bool> suspended{false};
  // A toggle-mode recording runs.
  std::atomic<bool> toggle_active{false};
  // The settings screen is capturing a key chord.
  std::atomic<bool> capture_mode{false};
  // A simulated paste is pressing keys right now.
  std::atomic<bool> pasting{false};
};

}  // namespace quorril::shortcuts
