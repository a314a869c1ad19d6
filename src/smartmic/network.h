// The network facts the phone server shows and uses, read through the
// platform's NetworkInfo service.
#pragma once

#include <string>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::smartmic {

struct InterfaceAddress {
  std::string name;
  std::string ip;
};

// The IPv4 address of the default route ("Failed to detect local IP
// address", with the lookup's error as its cause).
Result<std::string> detect_local_ip(const AppHandle& app);
// IPv4 addresses other than 127.x.x.x, each once (the first adapter that
// reports it keeps it), in the system's order. "Failed to list network
// interfaces: {}".
Result<std::vector<InterfaceAddress>> list_smartmic_network_interfaces(const AppHandle& app);
// The host name without the domain, or "unknown".
std::string get_smartmic_hostname(const AppHandle& app);

}  // namespace quorril::smartmic
