/*
 * Answers three questions about the machine's network by asking the NetworkInfo service in the app
 * state and filtering what it returns. The two address lookups report a missing service or a
 * failed query as an error, while the host name falls back to a fixed word. Nothing is cached, so
 * each call asks the service again.
 */
#include "smartmic/network.h"

#include <fmt/format.h>

#include "core/json_io.h"
#include "platform/network.h"

namespace quorril::smartmic {

Result<std::string> detect_local_ip(const AppHandle& app) {
  auto network = app.state().get<platform::NetworkInfo>();
  if (!network) {
    return Error("Failed to detect local IP address", Error("no network facts service"));
  }
  auto route = network->default_route_ipv4();
  if (!route) return Error("Failed to detect local IP address", std::move(route).error());
  // The lookup can succeed and still find no route, hence the second check before the double
  // dereference.
  if (!*route) return Error("Failed to detect local IP address", Error("no default route"));
  return **route;
}

Result<std::vector<InterfaceAddress>> list_smartmic_network_interfaces(const AppHandle& app) {
  auto network = app.state().get<platform::NetworkInfo>();
  if (!network) return Error("Failed to list network interfaces: no network facts service");
  auto addresses = network->adapter_addresses();
  if (!addresses) {
    return Error(fmt::format("Failed to list network interfaces: {}", addresses.error().message()));
  }
  std::vector<InterfaceAddress> out;
  for (const auto& a : *addresses) {
    if (a.ipv6 || a.address.rfind("127.", 0) == 0) continue;
    bool seen = false;
    for (const auto& kept : out) seen |= kept.ip == a.address;
    if (!seen) out.push_back({a.adapter, a.address});
  }
  return out;
}

std::string get_smartmic_hostname(const AppHandle& app) {
  auto network = app.state().get<platform::NetworkInfo>();
  if (!network) return "unknown";
  auto name = network->dns_host_name();
  // A failed lookup, an empty name and invalid UTF-8 are treated alike, so callers get non-empty,
  // valid text.
  if (!name || name->empty() || !json::is_valid_utf8(*name)) return "unknown";
  return *name;
}

}  // namespace quorril::smartmic
