// Network facts the SmartMic server needs: the machine's adapters with their
// addresses, the IPv4 address of the interface that carries the default
// route, and the computer's DNS host name. Each call reads the system's
// current state; nothing is cached. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

// One unicast address of one adapter, in the order the system reports them.
struct AdapterAddress {
  std::string adapter;  // the adapter's friendly name ("Wi-Fi", "wlp2s0")
  std::string address;  // dotted decimal for IPv4, RFC 5952 text for IPv6
  bool ipv6 = false;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  NetworkInfo() = default;
  NetworkInfo(const NetworkInfo&) = delete;
  NetworkInfo& operator=(const NetworkInfo&) = delete;

  // Every unicast address of every adapter, all families, loopback included.
  // Fails with the system's text when the enumeration fails.
  virtual Result<std::vector<AdapterAddress>> adapter_addresses() = 0;
  // The IPv4 address of the interface of the default IPv4 route; nothing
  // when there is no default route. Fails when the routing table cannot be
  // read.
  virtual Result<std::optional<std::string>> default_route_ipv4() = 0;
  // The host name without the domain. Fails when it cannot be read.
  virtual Result<std::string> dns_host_name() = 0;
};

}  // namespace quorril::platform
