// Key-state polling and the keyboard layout on X11, for the Windows
// virtual-key codes of the shortcut system.
//
// Keys are read with XQueryKeymap: each code maps to the X key codes whose
// unshifted symbol names it (letters follow the layout, as on Windows; the
// number row always gives the digits; the punctuation keys keep the US code
// of their position unless the layout puts a US punctuation symbol there).
// The map is rebuilt from the server's keyboard mapping at most every two
// seconds, so a layout switch is seen shortly after it happens. Mouse buttons
// 1, 2 and 4 (left, right, middle) are read with XQueryPointer; the two extra
// buttons (5 and 6) are not visible to the core protocol and read as up.
//
// Reserving chords (KeyGrab) uses passive key grabs on the root window, one
// per key code of the chord's key and per Caps Lock / Num Lock state; while a
// grabbed chord is down its key events come to this connection (and are
// dropped) instead of the focused window, and XQueryKeymap still reads them.
//
// Positions: X key codes of the evdev driver are the set-1 scan code plus 8,
// which is how scan codes are answered.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "platform/key_layout.h"
#include "platform/keyboard.h"

namespace quorril::platform::linux_x11 {

// One connection serves both interfaces; all calls are serialised on it.
struct X11Keys {
  std::shared_ptr<KeyboardState> keyboard;
  std::shared_ptr<KeyLayout> layout;
  std::shared_ptr<KeyGrab> grab;
};

// Fails when the display ($DISPLAY, or the given name) cannot be opened.
Result<X11Keys> open_x11_keys(const std::string& display_name = {});

}  // namespace quorril::platform::linux_x11
