// Whether a simulated paste is pressing keys right now. paste_with_delay
// raises the flag around its keystrokes; the shortcut poller matches no chord
// while it is up, so the paste's own Ctrl+V never starts a shortcut.
#pragma once

#include <atomic>

#include "core/app.h"

namespace quorril::clipboard {

struct PasteActivity {
  std::atomic<bool> pasting{false};
};

// The application's PasteActivity, registered on first use. Thread-safe.
PasteActivity& paste_activity(const AppHandle& app);

}  // namespace quorril::clipboard
