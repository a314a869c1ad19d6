// The Windows backends. Services without a Win32 backend yet get a stand-in
// that answers every call with an error saying so (or, where the caller asks
// only whether something exists, that nothing does), so the program starts
// and goes on without them.
#include "app/backends.h"

#include <optional>

namespace quorril::app::backends {
namespace {

Error missing(const char* service) {
  return Error(std::string(service) + " is not available in this build");
}

class NoAutostart final : public platform::Autostart {
 public:
  Result<bool> is_enabled() override { return missing("Start at login"); }
  Result<void> enable() override { return missing("Start at login"); }
  Result<void> disable() override { return missing("Start at login"); }
};

class NoTermination final : public platform::TerminationRequests {
 public:
  Result<void> watch(std::function<void()>) override {
    return missing("Watching for termination requests");
  }
};

class NoSingleInstance final : public platform::SingleInstance {
 public:
  Result<bool> acquire(Handler) override { return missing("The single-instance service"); }
  Result<void> forward(const platform::ForwardedLaunch&) override {
    return missing("The single-instance service");
  }
};

// No owner is ever known, so a caller that checks peers refuses them all.
class NoLocalPeers final : public platform::LocalPeers {
 public:
  std::optional<uint32_t> owner(const platform::Ipv4Endpoint&,
                                const platform::Ipv4Endpoint&) override {
    return std::nullopt;
  }
  uint32_t current_user() override { return 0; }
};

class NoAudioHost final : public platform::AudioHost {
 public:
  std::string name() const override { return "none"; }
  std::optional<std::shared_ptr<platform::InputDevice>> default_input_device() override {
    return std::nullopt;
  }
  Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
    return missing("Audio capture");
  }
  Result<std::shared_ptr<platform::OutputDevice>> default_output_device() override {
    return missing("Audio output");
  }
};

class NoMasterVolume final : public platform::MasterVolume {
 public:
  Result<uint32_t> get_level() override { return missing("The output volume"); }
  Result<void> set_level(uint32_t) override { return missing("The output volume"); }
};

class NoCredentialStore final : public platform::CredentialStore {
 public:
  Result<void> write(std::string_view, std::string_view, std::string_view) override {
    return missing("The credential store");
  }
  Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
    return missing("The credential store");
  }
  Result<bool> remove(std::string_view, std::string_view) override {
    return missing("The credential store");
  }
};

class NoNetworkInfo final : public platform::NetworkInfo {
 public:
  Result<std::vector<platform::AdapterAddress>> adapter_addresses() override {
    return missing("The network adapter list");
  }
  Result<std::optional<std::string>> default_route_ipv4() override {
    return missing("The default route");
  }
  Result<std::string> dns_host_name() override { return missing("The host name"); }
};

}  // namespace

// No shell yet: every member is empty, which the application reports.
Result<DesktopShell> desktop_shell(const std::filesystem::path&) {
  return Error("The desktop shell is not available in this build");
}

std::shared_ptr<platform::Autostart> autostart(const std::string&, const std::filesystem::path&,
                                               std::vector<std::string>, const std::string&) {
  return std::make_shared<NoAutostart>();
}

std::unique_ptr<platform::TerminationRequests> termination_requests() {
  return std::make_unique<NoTermination>();
}

std::shared_ptr<platform::SingleInstance> single_instance() {
  return std::make_shared<NoSingleInstance>();
}

std::shared_ptr<platform::LocalPeers> local_peers() { return std::make_shared<NoLocalPeers>(); }

Result<std::shared_ptr<platform::Clipboard>> clipboard() { return missing("The clipboard"); }

Result<std::shared_ptr<platform::InputInjector>> input_injector() {
  return missing("Input injection");
}

Result<KeyServices> keys() { return missing("Key-state polling"); }

std::shared_ptr<platform::AudioHost> audio_host() { return std::make_shared<NoAudioHost>(); }

std::shared_ptr<platform::MasterVolume> master_volume() {
  return std::make_shared<NoMasterVolume>();
}

std::shared_ptr<platform::CredentialStore> credential_store() {
  return std::make_shared<NoCredentialStore>();
}

std::shared_ptr<platform::NetworkInfo> network_info() {
  return std::make_shared<NoNetworkInfo>();
}

}  // namespace quorril::app::backends
