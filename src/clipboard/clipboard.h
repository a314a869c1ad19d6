// Inserting text into the focused application and reading its selection,
// through the clipboard and simulated keys.
//
// Every key sequence runs under the process's input-session lock
// (utils/input_session.h). A sequence that fails part-way lets go of every
// key it pressed, newest first, and puts the user's clipboard back, so no
// modifier stays held and no clipboard content is lost. The waits block the
// calling thread: never call these from the user-interface thread.
#pragma once

#include <string>
#include <string_view>

#include "clipboard/snapshot.h"
#include "core/app.h"
#include "core/result.h"

namespace quorril::clipboard {

enum class PasteMethod { CtrlV, CtrlShiftV, Direct };

// The two settings a paste reads (`paste_method`, `copy_to_clipboard`).
struct PasteOptions {
  PasteMethod paste_method = PasteMethod::CtrlV;
  bool copy_to_clipboard = false;
};

// "Failed to write to clipboard: {}" on failure.
Result<void> write_clipboard_text(const AppHandle& app, std::string_view text);

// The kind of the error paste_with_delay returns when the user still holds
// a modifier after the 2 s wait (the text is then left on the clipboard).
inline constexpr const char* kModifiersHeldKind = "modifiers_held";
// The overlay notice its callers show then.
inline constexpr const char* kModifiersHeldNotice = "paste-modifiers-held";

// Inserts the text. First waits (at most 2 s) until the user has let go of
// Ctrl, Shift, Alt and the Windows keys: keys simulated under a held modifier
// would reach the application as other chords (a typed "d" under Ctrl is ^D).
// When one is still down the text is only put on the clipboard and an error
// of kind kModifiersHeldKind is returned. Then: typed for Direct; otherwise
// clipboard snapshot, text on the clipboard, 50 ms, Ctrl(+Shift)+V with 50 ms
// between V down and up, 100 ms, then the snapshot back unless
// `copy_to_clipboard` is on. From the keys until the 100 ms have passed,
// paste_activity(app).pasting is up.
Result<void> paste_with_delay(const AppHandle& app, std::string_view text,
                              const PasteOptions& options);

// The focused application's selection (empty when nothing is selected), read
// by a simulated Ctrl+C; the clipboard is restored afterwards.
Result<std::string> get_selected_text(const AppHandle& app);

}  // namespace quorril::clipboard
