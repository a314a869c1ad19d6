/*
 * Records the last X error of each registered connection, because Xlib reports errors
 * asynchronously and a caller learns of them only by asking after an XSync. Errors on other
 * connections go on to the handler that was there before.
 */
#include "platform/linux/x11_common.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/log.h"

namespace quorril::platform::linux_x11 {

namespace {

std::mutex g_mu;
std::map<Display*, int> g_displays;  // our connections and their last error
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_mu);
    auto it = g_displays.find(d);
    if (it != g_displays.end()) {
      it->second = e->error_code;
      return 0;
    }
  }
  // Called with g_mu released, so the earlier handler may use these functions without a deadlock.
  return g_previous ? g_previous(d, e) : 0;
}

}  // namespace

Result<DisplayPtr> open_display(const std::string& name) {
  const char* n = name.empty() ? nullptr : name.c_str();
  Display* d = XOpenDisplay(n);
  if (!d) {
    const char* env = std::getenv("DISPLAY");
    return Error("Cannot open X display " +
                 (name.empty() ? std::string(env ? env : "(unset)") : name));
  }
  std::lock_guard lock(g_mu);
  // Installed once: a second call would return on_error itself as the previous handler, and
  // foreign errors would then recurse without end.
  if (!g_installed) {
    g_previous = XSetErrorHandler(on_error);
    g_installed = true;
  }
  g_displays[d] = 0;
  return DisplayPtr(d);
}

void unregister_display(Display* d) {
  std::lock_guard lock(g_mu);
  g_displays.erase(d);
}

int take_last_error(Display* d) {
  std::lock_guard lock(g_mu);
  auto it = g_displays.find(d);
  if (it == g_displays.end()) return 0;
  int code = it->second;
  it->second = 0;
  return code;
}

}  // namespace quorril::platform::linux_x11
