// Windows of the desktop shell, looked up by label ("main",
// "recording_overlay"). Positions and sizes are physical pixels of the virtual
// screen. Thread-safe: every operation may be called from any thread; a
// backend that needs its event loop forwards the request to the main thread
// and waits for it (inline when already on it). Operations on a label that
// does not exist fail with "window not found".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

// What a window is built with. The page is a path inside the application's
// own assets ("index.html", "src/overlay/index.html").
struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;
  uint32_t width = 800;   // logical pixels
  uint32_t height = 600;  // logical pixels
  uint32_t min_width = 0;
  uint32_t min_height = 0;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool focusable = true;
  bool skip_taskbar = false;
  bool shadow = true;
  bool accept_first_mouse = false;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A rectangle in physical pixels of a window's client area.
struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

// Sent to every web view, with a JSON boolean (whether the screen now
// composites), when a compositing manager starts or ends; pages ask
// shows_transparency again then.
inline constexpr const char* kCompositorChangedEvent = "compositor-changed";

class WindowService {
 public:
  virtual ~WindowService() = default;
  WindowService() = default;
  WindowService(const WindowService&) = delete;
  WindowService& operator=(const WindowService&) = delete;

  // Whether a window with this label exists (created, shown or hidden).
  virtual bool exists(std::string_view label) const = 0;
  // Whether the window has the keyboard focus. Fails when the window does not
  // exist or the query fails.
  virtual Result<bool> is_focused(std::string_view label) const = 0;

  // The operations below belong to the shell; the defaults fail so that a
  // backend only answering the two queries above stays usable.

  // Builds a window with its web view. Fails when the label is taken or the
  // window system refuses.
  virtual Result<void> create(const WindowConfig& config) { return unsupported(); }
  virtual Result<void> show(std::string_view label) { return unsupported(); }
  virtual Result<void> hide(std::string_view label) { return unsupported(); }
  virtual Result<void> unminimize(std::string_view label) { return unsupported(); }
  virtual Result<void> set_focus(std::string_view label) { return unsupported(); }
  virtual Result<void> set_always_on_top(std::string_view label, bool on) { return unsupported(); }
  virtual Result<void> set_position(std::string_view label, Point position) {
    return unsupported();
  }
  virtual Result<void> set_size(std::string_view label, uint32_t width, uint32_t height) {
    return unsupported();
  }
  // Click-through: while on, every mouse event passes to what lies below.
  virtual Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) {
    return unsupported();
  }
  virtual Result<bool> is_visible(std::string_view label) const { return unsupported(); }
  // Screen position of the window's client area (for screen-to-client
  // conversion of the cursor).
  virtual Result<Point> client_origin(std::string_view label) const { return unsupported(); }

  // Whether the transparent pixels of the window show what lies below it now:
  // a window built `transparent` on a screen that composites windows. Where
  // this is false the window is drawn opaque, and its page draws for an
  // opaque window. Fails when the window does not exist or the backend
  // cannot tell.
  virtual Result<bool> shows_transparency(std::string_view label) const { return unsupported(); }

 private:
  static Error unsupported() { return Error("window operation not supported"); }
};

}  // namespace quorril::platform
