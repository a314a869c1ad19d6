// The desktop shell on GTK 3 and WebKitGTK 4.1, on the X11 backend of GDK
// (forced before GTK starts). One object serves every shell interface; the
// GTK objects live on the main thread, and requests from other threads are
// carried there and waited for. Pages are served from the application's own
// URL scheme out of the assets compiled into the executable; any other
// navigation or new window is refused.
#pragma once

#include <memory>

#include "core/events.h"
#include "platform/app_control.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/main_thread.h"
#include "platform/opener.h"
#include "platform/screen.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace quorril::platform::linux_backend {

struct GtkServices {
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<WindowService> windows;
  std::shared_ptr<Screen> screen;
  std::shared_ptr<MainThread> main_thread;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<AppControl> control;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<EventEmitter> emitter;  // events to the web views
};

// Creates the shell; GTK itself starts in Desktop::run().
GtkServices make_gtk_services();

}  // namespace quorril::platform::linux_backend
