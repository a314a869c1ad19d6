// Shared by the X11 backends: display ownership and a process-wide error
// handler that keeps a protocol error on our connections (a requestor window
// that vanished mid-transfer) from ending the process.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace quorril::platform::linux_x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display and registers it with the error handler. Fails with
// "Cannot open X display {name}".
Result<DisplayPtr> open_display(const std::string& name);
// Forgets a display before it is closed.
void unregister_display(Display* d);
// The last error code seen on `d` since the previous call (0 for none).
int take_last_error(Display* d);

}  // namespace quorril::platform::linux_x11
