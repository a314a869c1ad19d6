// Network facts on Linux: adapters and addresses from getifaddrs (the
// interface name serves as the friendly name), the default IPv4 route from
// /proc/net/route, the host name from gethostname() cut at the first dot.
#pragma once

#include <filesystem>

#include "platform/network.h"

namespace quorril::platform::linux_backend {

class LinuxNetworkInfo : public NetworkInfo {
 public:
  // `route_table` is read for the default route (tests point it elsewhere).
  explicit LinuxNetworkInfo(std::filesystem::path route_table = "/proc/net/route")
      : route_table_(std::move(route_table)) {}
  Result<std::vector<AdapterAddress>> adapter_addresses() override;
  Result<std::optional<std::string>> default_route_ipv4() override;
  Result<std::string> dns_host_name() override;

 private:
  std::filesystem::path route_table_;
};

// The interface of the default route in a /proc/net/route text: the first
// line that is up with destination and mask 0; nothing when there is none.
std::optional<std::string> default_route_interface(const std::string& route_table);

}  // namespace quorril::platform::linux_backend
