// Windows of the desktop shell, looked up by label ("main",
// "recording_overlay"). This is the part other subsystems query; the shell
// extends it with the operations it needs. Thread-safe: queries may come from
// any thread.
#pragma once

#include <string_view>

#include "core/result.h"

namespace quorril::platform {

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
};

}  // namespace quorril::platform
