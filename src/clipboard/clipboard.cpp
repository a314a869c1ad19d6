/*
 * Moves text between this program and the focused application by simulated key presses, using the
 * clipboard as carrier except when text is typed directly. Pasting saves the clipboard, writes the
 * text, sends the chord and normally restores the saved content; reading the selection does the
 * same around a copy chord. Key sequences share one input session, and its mutex is held for a
 * whole sequence so that two never mix. The fixed waits give the other application time to react,
 * so their order matters as much as that of the calls.
 */
#include "clipboard/clipboard.h"

#include <chrono>

#include "clipboard/modifiers.h"
#include "clipboard/paste_activity.h"

#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/input.h"
#include "utils/input_session.h"

namespace quorril::clipboard {

namespace {

constexpr const char* kTarget = "quorril_lib::clipboard::clipboard";
using namespace std::chrono_literals;
namespace vk = platform::keys;

// Sleeps on the application's clock, so the delays follow whichever clock the handle supplies.
void wait(const AppHandle& app, std::chrono::milliseconds d) { app.clock()->sleep_for(d); }

const char* method_name(PasteMethod m) {
  switch (m) {
    case PasteMethod::CtrlV:
      return "CtrlV";
    case PasteMethod::CtrlShiftV:
      return "CtrlShiftV";
    case PasteMethod::Direct:
      return "Direct";
  }
  return "CtrlV";
}

// Presses the modifiers before V and releases in reverse order, so V is never down without them.
// An error at any step returns at once and leaves the remaining releases to HeldKeys.
Result<void> send_paste(const AppHandle& app, PasteMethod method) {
  QLOG_DEBUG(kTarget, "send_paste: sending the paste chord, method={}", method_name(method));
  auto state = utils::input_session_state(app);
  // Held through the 50 ms wait as well, and taken before ensure_input_session, which works on the
  // state this mutex guards.
  std::lock_guard lock(state->mu);
  auto session = utils::ensure_input_session(app, *state);
  if (!session.ok()) return std::move(session).error();
  // Declared inside the lock: whatever is still down when this returns is
  // released before the next sequence may start.
  utils::HeldKeys keys(**session);
  bool shift = method == PasteMethod::CtrlShiftV;
  if (auto r = keys.press(vk::kControl); !r.ok())
    return Error("Failed to press modifier key", r.error());
  if (shift)
    if (auto r = keys.press(vk::kShift); !r.ok())
      return Error("Failed to press Shift key", r.error());
  if (auto r = keys.press(vk::kV); !r.ok()) return Error("Failed to press V key", r.error());
  // Keeps the chord down long enough for the target application to notice it.
  wait(app, 50ms);
  if (auto r = keys.release(vk::kV); !r.ok()) return Error("Failed to release V key", r.error());
  if (shift)
    if (auto r = keys.release(vk::kShift); !r.ok())
      return Error("Failed to release Shift key", r.error());
  if (auto r = keys.release(vk::kControl); !r.ok())
    return Error("Failed to release modifier key", r.error());
  return {};
}

// Follows the same locking and release rules as send_paste, with Control and C only.
Result<void> send_copy(const AppHandle& app) {
  QLOG_DEBUG(kTarget, "send_copy: sending Ctrl+C");
  auto state = utils::input_session_state(app);
  std::lock_guard lock(state->mu);
  auto session = utils::ensure_input_session(app, *state);
  if (!session.ok()) return std::move(session).error();
  utils::HeldKeys keys(**session);
  if (auto r = keys.press(vk::kControl); !r.ok())
    return Error("Failed to press modifier key", r.error());
  if (auto r = keys.press(vk::kC); !r.ok()) return Error("Failed to press C key", r.error());
  wait(app, 50ms);
  if (auto r = keys.release(vk::kC); !r.ok()) return Error("Failed to release C key", r.error());
  if (auto r = keys.release(vk::kControl); !r.ok())
    return Error("Failed to release modifier key", r.error());
  return {};
}

// Leaves the clipboard untouched, so the caller needs no snapshot.
Result<void> paste_direct(const AppHandle& app, std::string_view text) {
  QLOG_DEBUG(kTarget, "paste_direct: typing {} bytes", text.size());
  auto state = utils::input_session_state(app);
  std::lock_guard lock(state->mu);
  auto session = utils::ensure_input_session(app, *state);
  if (!session.ok()) return std::move(session).error();
  if (auto r = (*session)->text(text); !r.ok()) return Error("Failed to type text", r.error());
  return {};
}

// Puts the user's clipboard back after a sequence that failed; the failure
// the caller reports stays the original one.
void restore_after_failure(const AppHandle& app, const ClipboardSnapshot& snapshot) {
  if (auto r = restore_clipboard_snapshot(app, snapshot); !r.ok())
    QLOG_WARN(kTarget, "Failed to restore clipboard after a failed key sequence: {}",
              r.error().full());
}

}  // namespace

Result<void> write_clipboard_text(const AppHandle& app, std::string_view text) {
  auto board = app.state().get<platform::Clipboard>();
  if (!board) return Error("Failed to write to clipboard: no clipboard is available");
  if (auto r = board->set_text(text); !r.ok())
    return Error("Failed to write to clipboard", r.error());
  return {};
}

// Success means that the keys were sent, not that the target accepted the text. Every step before
// the chord can fail without a key having been pressed.
Result<void> paste_with_delay(const AppHandle& app, std::string_view text,
                              const PasteOptions& options) {
  // A modifier the user still holds would combine with the simulated keys into another shortcut.
  // This check comes before the snapshot, and here the text stays on the clipboard on purpose; the
  // error kind lets the caller recognise the case.
  if (!wait_for_modifiers_released(app)) {
    QLOG_WARN(kTarget, "Modifier keys still held after the wait: text left on the clipboard");
    if (auto r = write_clipboard_text(app, text); !r.ok()) return r;
    return Error("Modifier keys are still held; the text was left on the clipboard")
        .with_kind(kModifiersHeldKind);
  }
  // Returns before the clipboard is involved, so copy_to_clipboard has no effect with this method.
  if (options.paste_method == PasteMethod::Direct) return paste_direct(app, text);

  // Must precede the write, or the snapshot would hold the new text instead of the user's content.
  ClipboardSnapshot snapshot = take_clipboard_snapshot(app);
  if (auto r = write_clipboard_text(app, text); !r.ok()) return r;
  wait(app, 50ms);
  QLOG_DEBUG(kTarget, "paste_with_delay calling send_paste, method={}, text_len={}",
             method_name(options.paste_method), text.size());

  std::atomic<bool>& pasting = paste_activity(app).pasting;
  // The flag covers the chord and the 100 ms after it. There must be no return between the two
  // stores, or it would stay set.
  pasting.store(true);
  Result<void> sent = send_paste(app, options.paste_method);
  if (sent.ok()) QLOG_DEBUG(kTarget, "paste_with_delay send_paste returned Ok");
  // The target reads the clipboard some time after the keys arrive; restoring too early would make
  // it paste the old content.
  wait(app, 100ms);
  pasting.store(false);

  // A failed chord restores the old content even when copy_to_clipboard is set.
  if (!sent.ok()) {
    restore_after_failure(app, snapshot);
    return sent;
  }
  if (options.copy_to_clipboard) return {};
  // An error here comes after the chord was sent, so the text may already have been pasted;
  // repeating the call could insert it twice.
  if (auto r = restore_clipboard_snapshot(app, snapshot); !r.ok())
    return Error("Failed to restore clipboard", r.error());
  return {};
}

// An empty result is a success and means that no text arrived, whether nothing was selected or the
// clipboard could not be read as text.
Result<std::string> get_selected_text(const AppHandle& app) {
  ClipboardSnapshot snapshot = take_clipboard_snapshot(app);
  auto board = app.state().get<platform::Clipboard>();
  if (!board) return Error("Failed to clear clipboard: no clipboard is available");
  // Without clearing, a copy with nothing selected would leave the old content in place and it
  // would pass for the selection.
  if (auto r = board->set_text(""); !r.ok()) return Error("Failed to clear clipboard", r.error());

  if (auto r = send_copy(app); !r.ok()) {
    restore_after_failure(app, snapshot);
    return std::move(r).error();
  }
  // The copy is carried out by the other application, which needs time to fill the clipboard
  // before it is read.
  wait(app, 200ms);

  std::string selected = board->get_text().value_or(std::string());
  QLOG_DEBUG(kTarget, "Selected text length: {}", selected.size());
  // If the restore fails, the text already read is dropped and the caller gets only the error.
  if (auto r = restore_clipboard_snapshot(app, snapshot); !r.ok())
    return Error("Failed to restore clipboard in get_selected_text", r.error());
  QLOG_DEBUG(kTarget, "Restored original clipboard content");
  if (selected.empty()) QLOG_DEBUG(kTarget, "No text was selected");
  return selected;
}

}  // namespace quorril::clipboard
