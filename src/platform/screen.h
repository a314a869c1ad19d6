// Monitors and the mouse cursor, in physical pixels of the virtual screen.
// Thread-safe: backends forward to their event loop where they must.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "platform/window.h"

namespace quorril::platform {

struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;  // scale factor (1.0 = 100 %)
  bool operator==(const Monitor&) const = default;
};

class Screen {
 public:
  virtual ~Screen() = default;
  Screen() = default;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Every monitor, in the window system's order. Fails when the list cannot
  // be read; an empty list is not an error.
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  // The primary monitor, or nothing when the system names none.
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // The cursor position, or the system's error text.
  virtual Result<Point> cursor_position() const = 0;
};

}  // namespace quorril::platform
