// Runtime flags of the shortcut system that other subsystems read or raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorril::shortcuts {

// The managed shortcut runtime flags (registered once in the application's
// state registry; shortcut_state() in registry.h registers it on first use).
struct ShortcutState {
  // While set, the keyboard polling thread matches no shortcut. Set by the
  // settings screen (a paste holds the poller off through its own flag,
  // clipboard::PasteActivity).
  std::atomic<bool> suspended{false};
  // A toggle-mode recording runs.
  std::atomic<bool> toggle_active{false};
  // The settings screen is capturing a key chord.
  std::atomic<bool> capture_mode{false};
  // Raised by the polling thread when its loop begins; never lowered.
  std::atomic<bool> polling_started{false};
  // Asks the polling thread to end (process exit and tests).
  std::atomic<bool> stop_polling{false};

  // Virtual-key codes collected during a capture, in the order pressed.
  std::mutex captured_mu;
  std::vector<uint32_t> captured_keys;
};

}  // namespace quorril::shortcuts
