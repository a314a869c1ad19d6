// Simulated keyboard input into the application that has the focus.
//
// Keys are named by Windows virtual-key codes (the codes stored in shortcut
// bindings and used across the program); a backend maps them to its own key
// codes. One InputInjector backend serves the process and is registered in
// the application state under this interface; it opens sessions.
//
// Ownership: an InputSession remembers every key it pressed and has not
// released; destroying the session releases them, in reverse order, so that
// no key stays held after the session is gone. Thread safety: the injector
// may be used from any thread; a session is used by one thread at a time
// (callers keep it behind a mutex). Failure: each call reports the backend's
// error text; a failed call changes nothing it could not complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace quorril::platform {

// Windows virtual-key codes used by the program (named apart from the
// key-state interface's table so both headers can be included together).
namespace keys {
inline constexpr uint16_t kBack = 0x08;
inline constexpr uint16_t kTab = 0x09;
inline constexpr uint16_t kReturn = 0x0D;
inline constexpr uint16_t kShift = 0x10;
inline constexpr uint16_t kControl = 0x11;
inline constexpr uint16_t kMenu = 0x12;  // Alt
inline constexpr uint16_t kEscape = 0x1B;
inline constexpr uint16_t kSpace = 0x20;
inline constexpr uint16_t kLeft = 0x25;
inline constexpr uint16_t kUp = 0x26;
inline constexpr uint16_t kRight = 0x27;
inline constexpr uint16_t kDown = 0x28;
inline constexpr uint16_t kDelete = 0x2E;
inline constexpr uint16_t k0 = 0x30;  // '0'..'9' are 0x30..0x39
inline constexpr uint16_t kA = 0x41;  // 'A'..'Z' are 0x41..0x5A
inline constexpr uint16_t kC = 0x43;
inline constexpr uint16_t kV = 0x56;
inline constexpr uint16_t kLWin = 0x5B;
inline constexpr uint16_t kRWin = 0x5C;
inline constexpr uint16_t kF1 = 0x70;  // F1..F24 are 0x70..0x87
inline constexpr uint16_t kLShift = 0xA0;
inline constexpr uint16_t kRShift = 0xA1;
inline constexpr uint16_t kLControl = 0xA2;
inline constexpr uint16_t kRControl = 0xA3;
inline constexpr uint16_t kLMenu = 0xA4;
inline constexpr uint16_t kRMenu = 0xA5;
}  // namespace keys

enum class KeyDirection { Press, Release, Click };

enum class MouseButton { Left, Right };

// A pointer position in pixels of the whole screen, origin at the top left.
struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
};

class InputSession {
 public:
  // Releases every key this session still holds, newest first.
  virtual ~InputSession() = default;
  InputSession() = default;
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;

  // Presses, releases, or presses and releases the key. Fails for a code the
  // backend cannot map or when the event cannot be sent.
  virtual Result<void> key(uint16_t virtual_key, KeyDirection direction) = 0;
  // Types the UTF-8 text as the user would: any Unicode character, line feed
  // as Enter and tab as Tab. Fails on invalid UTF-8 (nothing is typed then)
  // or when an event cannot be sent (the text typed so far stays).
  virtual Result<void> text(std::string_view utf8) = 0;

  // Pointer input. A backend without a pointer fails each call.
  // The pointer's current position.
  virtual Result<PointerPosition> pointer_position() {
    return Error("pointer input is not available");
  }
  // Moves the pointer to an absolute position (no acceleration applies).
  virtual Result<void> move_pointer_to(PointerPosition position) {
    return Error("pointer input is not available");
  }
  // Presses and releases the button in one step.
  virtual Result<void> click(MouseButton button) { return Error("pointer input is not available"); }
  // Turns the vertical wheel by `delta` in Windows wheel units (120 per
  // notch; positive turns away from the user, scrolling up). A backend that
  // moves by whole notches drops the remainder.
  virtual Result<void> wheel(int32_t delta) { return Error("pointer input is not available"); }
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  InputInjector() = default;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // A new session, or the backend's error (no display, no XTest).
  virtual Result<std::unique_ptr<InputSession>> open_session() = 0;
};

}  // namespace quorril::platform
