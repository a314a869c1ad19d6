// The X11 clipboard and the XTest input injector. Both open their own
// connection to the display named by $DISPLAY (or the given name).
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "platform/clipboard.h"
#include "platform/input.h"

namespace quorril::platform::linux_x11 {

// Owns the CLIPBOARD selection when written and answers other applications'
// requests (text as UTF8_STRING, STRING, TEXT and text/plain; images as
// image/png, large transfers by INCR) from a thread of its own until another
// application takes the selection or the object is destroyed. Fails when the
// display cannot be opened.
Result<std::shared_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name = {});

// Sessions press keys with the XTest extension. Characters the keyboard
// layout lacks are typed through key codes that no key uses, bound to them
// for the session's life (a busy application may look a key up long after it
// was pressed); a session puts those codes back when it ends, up to a second
// after its last key. Fails when the display cannot be opened or has no XTest.
Result<std::shared_ptr<InputInjector>> open_xtest_injector(const std::string& display_name = {});

}  // namespace quorril::platform::linux_x11
