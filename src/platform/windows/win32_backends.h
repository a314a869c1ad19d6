// The Win32 backends of the platform interfaces, each on the system service
// its interface names. Every backend is made for the whole process; each
// factory fails only where the service cannot be set up at all.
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

namespace quorril::platform::win32 {

// The value every event this program injects carries in its extra
// information, so that a reader of the input stream can tell them apart.
inline constexpr uintptr_t kInjectedInputTag = 100;

// The key state and the reserved chords, one object behind both.
// GetAsyncKeyState answers the key state (a key is down while the high bit
// of its state is set). Reserved chords are kept from the focused window by
// a low-level keyboard hook (WH_KEYBOARD_LL) on a thread of its own, present
// while some chord is reserved: it swallows the chord's own key from a press
// with exactly the chord's modifiers held to its release (see
// held_back_keys.h), and the key state answers such a key as down, since
// the system's key state never sees it. Modifiers and the events this
// program injects (kInjectedInputTag) always pass.
struct HookedKeyServices {
  std::shared_ptr<KeyboardState> keyboard;
  std::shared_ptr<KeyGrab> grab;
};
HookedKeyServices make_hooked_keys();
// MapVirtualKeyW on the layout of the calling thread.
std::shared_ptr<KeyLayout> make_key_layout();

// SendInput: keys with their scan codes (extended keys flagged), text as
// Unicode key events, the pointer moved in absolute virtual-desktop
// coordinates, clicks and the wheel.
std::shared_ptr<InputInjector> make_send_input_injector();

// The Windows clipboard: text as CF_UNICODETEXT, images as CF_DIB (32-bit,
// alpha kept) written and CF_DIB or CF_DIBV5 read.
std::shared_ptr<Clipboard> make_win32_clipboard();

// The Credential Manager: a generic credential per entry, named
// "<user>.<service>", with the user as its user name and the secret as
// UTF-16 code units, kept across logon sessions.
std::shared_ptr<CredentialStore> make_credential_manager_store();

// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value `value_name`,
// holding the quoted executable path and `args`.
std::shared_ptr<Autostart> make_run_key_autostart(std::string value_name,
                                                  std::filesystem::path executable,
                                                  std::vector<std::string> args);

// A mutex named "Local\<name>-<user SID>" marks the primary; launches reach it
// through the pipe "\\.\pipe\<name>-<user SID>", which only the user may open
// and whose server refuses clients of other users (and whose clients refuse a
// server of another user).
std::shared_ptr<SingleInstance> make_named_single_instance(std::string name);

// Ctrl+C, Ctrl+Break and the console's close, and the end of the session
// (the console's events, and WM_ENDSESSION to a hidden window of the
// service's thread). One service watches per process.
std::unique_ptr<TerminationRequests> make_termination_requests();

// The owner of a loopback TCP connection: the process owning the client's
// socket (GetExtendedTcpTable) and its user, compared with this process's by
// security identifier. current_user() is 1; another user's connection is 2.
std::shared_ptr<LocalPeers> make_tcp_table_peers();

// GetAdaptersAddresses, the IPv4 routing table and GetComputerNameExW.
std::shared_ptr<NetworkInfo> make_win32_network_info();

// MessageBoxW and the common file dialogs, run on the calling thread (their
// own modal loop).
std::shared_ptr<Dialogs> make_win32_dialogs();

// WASAPI in shared mode ("Wasapi"; devices named by their endpoint
// identifiers): capture from any capture endpoint, playback on the default
// render endpoint, both event-driven on a thread of each stream.
std::shared_ptr<AudioHost> make_wasapi_host();
// The default render endpoint's master volume (IAudioEndpointVolume).
std::shared_ptr<MasterVolume> make_endpoint_master_volume();

// EnumDisplayMonitors with each monitor's DPI, and GetCursorPos.
std::shared_ptr<Screen> make_win32_screen();

// The desktop shell without web views (WebView2 is not available to this
// build): the main thread's message loop, the tray, dialogs, monitors,
// process control and the shell's opener; windows are kept as records with
// no page, where a WebView2 backend will go, and events to pages are
// dropped. Make it on the thread that will run Desktop::run().
ShellServices make_win32_shell();

}  // namespace quorril::platform::win32
