// Asynchronous key-state polling, in the terms of Windows' GetAsyncKeyState:
// keys and mouse buttons are named by Windows virtual-key codes (VK_*, 1 to
// 254), and a query answers whether the key is down at this moment. The
// shortcut thread polls it every 32 ms.
//
// There is no failure case: a key the process cannot observe (no display,
// a code the backend does not map) reads as up. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

// The virtual-key codes the callers name. Letters and digits are their ASCII
// upper-case codes ('A' is 0x41, '0' is 0x30).
namespace vk {
inline constexpr uint16_t kLButton = 0x01, kRButton = 0x02, kMButton = 0x04, kXButton1 = 0x05,
                          kXButton2 = 0x06, kBack = 0x08, kTab = 0x09, kReturn = 0x0D,
                          kShift = 0x10, kControl = 0x11, kMenu = 0x12, kPause = 0x13,
                          kCapital = 0x14, kEscape = 0x1B, kSpace = 0x20, kPrior = 0x21,
                          kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26,
                          kRight = 0x27, kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E, kLWin = 0x5B,
                          kRWin = 0x5C, kNumpad0 = 0x60, kF1 = 0x70, kF24 = 0x87, kLShift = 0xA0,
                          kRShift = 0xA1, kLControl = 0xA2, kRControl = 0xA3, kLMenu = 0xA4,
                          kRMenu = 0xA5, kOem1 = 0xBA, kOemPlus = 0xBB, kOemComma = 0xBC,
                          kOemMinus = 0xBD, kOemPeriod = 0xBE, kOem2 = 0xBF, kOem3 = 0xC0,
                          kOem4 = 0xDB, kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE;
}  // namespace vk

class KeyboardState {
 public:
  virtual ~KeyboardState() = default;
  KeyboardState() = default;
  KeyboardState(const KeyboardState&) = delete;
  KeyboardState& operator=(const KeyboardState&) = delete;

  // Whether the key or mouse button `virtual_key` is down now. The generic
  // modifier codes (kShift, kControl, kMenu) are down when either side is.
  virtual bool is_key_down(uint16_t virtual_key) = 0;
};

// Reserving the bound chords for this program, so that the focused
// application does not receive them as well (a cancel chord that also
// deletes a word, a held record chord that types auto-repeated presses).
// Reserving delivers nothing: the chords are still seen through
// KeyboardState polling, which reads the physical key state.
//
// A chord is a key list as in the binding syntax (Windows virtual-key codes).
// Only chords of modifiers (Ctrl 17, Shift 16, Alt 18, Win 91) plus one other
// key can be reserved; the others (mouse buttons, two ordinary keys, bare
// modifiers) are left to the application, as are chords that another
// program already holds. A chord is matched whatever the state of Caps Lock
// and Num Lock. Thread-safe.
class KeyGrab {
 public:
  virtual ~KeyGrab() = default;
  KeyGrab() = default;
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;

  // Replaces the set of reserved chords by `chords` (an empty list releases
  // them all). Fails, naming them, when some chords could not be reserved;
  // the others are reserved all the same.
  virtual Result<void> set_grabbed_chords(const std::vector<std::vector<uint32_t>>& chords) = 0;

  // Whether the key of a reserved chord other than its modifiers (Space of
  // Ctrl+Space) is down now. While it is, every key may go to this program
  // (on X11 the chord's press hands this program the whole keyboard until
  // that key goes up), so simulated keys would not reach the focused
  // application: callers wait for it to go up before they send any. False
  // when nothing is reserved.
  virtual bool reserved_key_down() = 0;
};

}  // namespace quorril::platform
