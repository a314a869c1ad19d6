// The Windows backends: Win32 for the shell (without web views: WebView2 is
// not available to this build), the clipboard, SendInput and the key state;
// WASAPI for sound; the Credential Manager, the Run key, a named mutex and
// pipe, the IP helper and the console for the rest.
#include "app/backends.h"

#include "core/app.h"
#include "platform/windows/win32_backends.h"

namespace quorril::app::backends {
namespace win32 = platform::win32;

Result<DesktopShell> desktop_shell(const std::filesystem::path&) {
  return win32::make_win32_shell();
}

std::shared_ptr<platform::Autostart> autostart(const std::string& product_name,
                                               const std::filesystem::path& executable,
                                               std::vector<std::string> args, const std::string&) {
  return win32::make_run_key_autostart(product_name, executable, std::move(args));
}

std::unique_ptr<platform::TerminationRequests> termination_requests() {
  return win32::make_termination_requests();
}

std::shared_ptr<platform::SingleInstance> single_instance() {
  return win32::make_named_single_instance(kBundleIdentifier);
}

std::shared_ptr<platform::LocalPeers> local_peers() { return win32::make_tcp_table_peers(); }

Result<std::shared_ptr<platform::Clipboard>> clipboard() { return win32::make_win32_clipboard(); }

Result<std::shared_ptr<platform::InputInjector>> input_injector() {
  return win32::make_send_input_injector();
}

Result<KeyServices> keys() {
  auto hooked = win32::make_hooked_keys();
  return KeyServices{hooked.keyboard, win32::make_key_layout(), hooked.grab};
}

std::shared_ptr<platform::AudioHost> audio_host() { return win32::make_wasapi_host(); }

std::shared_ptr<platform::MasterVolume> master_volume() {
  return win32::make_endpoint_master_volume();
}

std::shared_ptr<platform::CredentialStore> credential_store() {
  return win32::make_credential_manager_store();
}

std::shared_ptr<platform::NetworkInfo> network_info() { return win32::make_win32_network_info(); }

}  // namespace quorril::app::backends
