// The desktop shell on GTK 3 and WebKitGTK 4.1, on the X11 backend of GDK
// (forced before GTK starts). One object serves every shell interface; the
// GTK objects live on the main thread, and requests from other threads are
// carried there and waited for. Pages are served from the application's own
// URL scheme out of the assets compiled into the executable; any other
// navigation or new window is refused.
#pragma once

#include "platform/shell_services.h"

namespace quorril::platform::linux_backend {

// Creates the shell; GTK itself starts in Desktop::run().
ShellServices make_gtk_services();

}  // namespace quorril::platform::linux_backend
