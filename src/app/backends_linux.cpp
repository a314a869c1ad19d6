// The Linux backends: GTK 3 and WebKitGTK for the shell (a module of its own,
// loaded when the desktop starts), X11 for the clipboard, input injection and
// keys, PulseAudio for sound, the Secret Service for credentials, and the
// kernel's own facilities for the rest.
#include "app/backends.h"

#include "platform/linux/desktop_shell_module.h"
#include "platform/linux/network_facts.h"
#include "platform/linux/proc_net_peers.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/secret_store.h"
#include "platform/linux/signal_termination.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_keys.h"
#include "platform/linux/xdg_autostart.h"

namespace quorril::app::backends {
namespace linux_backend = platform::linux_backend;

// The module is looked for beside the executable: /opt/app/bin/prog gives /opt/app/bin/ plus the
// module's name. A bare file name has an empty parent path, so the module's name is then passed on
// its own.
Result<DesktopShell> desktop_shell(const std::filesystem::path& executable) {
  return linux_backend::load_desktop_shell(executable.parent_path() /
                                           linux_backend::kDesktopShellModule);
}

// product_name only picks the path of the entry, through default_entry; display_name is handed
// over separately. The Windows version of this function ignores display_name.
std::shared_ptr<platform::Autostart> autostart(const std::string& product_name,
                                               const std::filesystem::path& executable,
                                               std::vector<std::string> args,
                                               const std::string& display_name) {
  return std::make_shared<linux_backend::XdgAutostart>(
      linux_backend::XdgAutostart::default_entry(product_name), executable, std::move(args),
      display_name);
}

std::unique_ptr<platform::TerminationRequests> termination_requests() {
  return std::make_unique<linux_backend::SignalTermination>();
}

std::shared_ptr<platform::SingleInstance> single_instance() {
  return std::make_shared<linux_backend::UnixSingleInstance>(
      linux_backend::UnixSingleInstance::default_dir());
}

std::shared_ptr<platform::LocalPeers> local_peers() {
  return std::make_shared<linux_backend::ProcNetPeers>();
}

// Opening can fail, so the caller gets a Result and must check it before using the pointer.
Result<std::shared_ptr<platform::Clipboard>> clipboard() {
  return platform::linux_x11::open_x11_clipboard();
}

Result<std::shared_ptr<platform::InputInjector>> input_injector() {
  return platform::linux_x11::open_xtest_injector();
}

// One call opens the keyboard state, the layout and the grab together, so a failure yields none of
// them and a caller never holds one without the others.
Result<KeyServices> keys() {
  auto keys = platform::linux_x11::open_x11_keys();
  if (!keys) return std::move(keys).error();
  // The braces fill KeyServices by position: keyboard, layout, grab.
  return KeyServices{keys->keyboard, keys->layout, keys->grab};
}

// A plain pointer instead of a Result: no error can be reported at this point, and wire_subsystems
// registers what it gets straight away.
std::shared_ptr<platform::AudioHost> audio_host() {
  return platform::linux_pulse::make_pulse_audio_host();
}

std::shared_ptr<platform::MasterVolume> master_volume() {
  return platform::linux_pulse::make_pulse_master_volume();
}

std::shared_ptr<platform::CredentialStore> credential_store() {
  return platform::linux_secret::make_secret_service_store();
}

std::shared_ptr<platform::NetworkInfo> network_info() {
  return std::make_shared<linux_backend::LinuxNetworkInfo>();
}

}  // namespace quorril::app::backends
