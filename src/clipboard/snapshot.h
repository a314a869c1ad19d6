// What a paste or a selection read saves of the user's clipboard first, and
// puts back afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/app.h"
#include "core/result.h"
#include "platform/clipboard.h"

namespace quorril::clipboard {

// Images above this many bytes (width * height * 4) are not preserved.
inline constexpr uint64_t kMaxSnapshotImageBytes = 134'217'728;  // 128 MiB

struct TextSnapshot {
  std::string text;  // the empty text also stands for "nothing preserved"
};
using ClipboardSnapshot = std::variant<TextSnapshot, platform::ClipboardImage>;

// Never fails: what cannot be read is saved as the empty text.
ClipboardSnapshot take_clipboard_snapshot(const AppHandle& app);
// Puts the snapshot back; an empty text leaves the clipboard holding the
// empty text. Fails with the clipboard's error ("Failed to write to
// clipboard: {}" or "Failed to restore clipboard image: {}").
Result<void> restore_clipboard_snapshot(const AppHandle& app, const ClipboardSnapshot& snapshot);

}  // namespace quorril::clipboard
