// The operating system's backends of the platform interfaces, built for the
// application in one place. Each platform names its backend types in one file
// of its own (backends_linux.cpp, backends_windows.cpp; the build picks the
// platform's); the application calls these functions and registers what they
// return in the state registry under the interface types, so nothing else
// names a backend. A service the platform has no backend for yet gets an
// in-memory stand-in or, where the caller goes on without it, an error.
//
// Each function builds a new object; none is registered anywhere. They may be
// called from any thread, before the event loop runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/result.h"
#include "platform/app_control.h"
#include "platform/audio.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/credentials.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/input.h"
#include "platform/key_layout.h"
#include "platform/keyboard.h"
#include "platform/local_peers.h"
#include "platform/main_thread.h"
#include "platform/master_volume.h"
#include "platform/network.h"
#include "platform/opener.h"
#include "platform/screen.h"
#include "platform/shell_services.h"
#include "platform/single_instance.h"
#include "platform/termination.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace quorril::app::backends {

// The desktop web-view shell: one backend serves every member; its toolkit
// starts in Desktop::run(). On Linux it is the module beside `executable`,
// loaded by the first call (the one-shot runs never call this, so they never
// load the toolkit); fails with "Failed to load the desktop shell: " and the
// cause, or where the platform has no shell yet.
using DesktopShell = platform::ShellServices;
Result<DesktopShell> desktop_shell(const std::filesystem::path& executable);

// Start at login of `executable` with `args`, shown to the user as
// `display_name`; `product_name` names the system's entry.
std::shared_ptr<platform::Autostart> autostart(const std::string& product_name,
                                               const std::filesystem::path& executable,
                                               std::vector<std::string> args,
                                               const std::string& display_name);

// The requests from outside to end the program (signals, the session's end).
std::unique_ptr<platform::TerminationRequests> termination_requests();

// The one running instance per user, in the user's private location.
std::shared_ptr<platform::SingleInstance> single_instance();

// Who is at the other end of a loopback connection.
std::shared_ptr<platform::LocalPeers> local_peers();

// The desktop session's clipboard and input injection; each fails when the
// session cannot be reached (no display).
Result<std::shared_ptr<platform::Clipboard>> clipboard();
Result<std::shared_ptr<platform::InputInjector>> input_injector();

// Key-state polling, the keyboard layout and reserved chords, served by one
// connection; fails when the session cannot be reached.
struct KeyServices {
  std::shared_ptr<platform::KeyboardState> keyboard;
  std::shared_ptr<platform::KeyLayout> layout;
  std::shared_ptr<platform::KeyGrab> grab;
};
Result<KeyServices> keys();

// The sound system: devices and streams, and the default output's volume.
std::shared_ptr<platform::AudioHost> audio_host();
std::shared_ptr<platform::MasterVolume> master_volume();

// The user's credential store.
std::shared_ptr<platform::CredentialStore> credential_store();

// Network adapters, the default route and the host name.
std::shared_ptr<platform::NetworkInfo> network_info();

}  // namespace quorril::app::backends
