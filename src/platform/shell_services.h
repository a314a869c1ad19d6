// The services of a desktop shell, made together by one backend (GTK with
// WebKitGTK on Linux, Win32 on Windows), whose toolkit starts in
// Desktop::run(). The members share the backend's state: keep them together.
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

namespace quorril::platform {

struct ShellServices {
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

}  // namespace quorril::platform
