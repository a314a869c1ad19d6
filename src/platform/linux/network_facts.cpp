/*
 * Answers questions about the machine's network by asking the system afresh at each call; the
 * object itself keeps only the path of the routing table. The route lookup joins two sources: the
 * table's text yields an interface name, which is then matched against the adapter list to find an
 * address. A failed system call or an unreadable table comes back as an Error, while a machine
 * without a default route gives an empty optional inside a successful result.
 */
#include "platform/linux/network_facts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace quorril::platform::linux_backend {
namespace {

// Frees the whole linked list at once, so entries must not be used after the owner of its head is
// gone.
struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

Result<std::unique_ptr<ifaddrs, IfaddrsFree>> list() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Error(std::strerror(errno));
  return std::unique_ptr<ifaddrs, IfaddrsFree>(raw);
}

}  // namespace

std::optional<std::string> default_route_interface(const std::string& table) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped, not treated as the end of the table.
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // The flags are hexadecimal text: "0003" becomes 3, whose lowest bit is set, so that line
    // counts as up.
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    constexpr unsigned long kUp = 0x1;
    if (dest == "00000000" && mask == "00000000" && (f & kUp)) return iface;
  }
  return std::nullopt;
}

Result<std::vector<AdapterAddress>> LinuxNetworkInfo::adapter_addresses() {
  auto addrs = list();
  if (!addrs) return std::move(addrs).error();
  std::vector<AdapterAddress> out;
  for (ifaddrs* a = addrs->get(); a; a = a->ifa_next) {
    // An interface can be listed without an address; reading the family through the null pointer
    // would crash.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      out.push_back({a->ifa_name, text, false});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      out.push_back({a->ifa_name, text, true});
    }
  }
  return out;
}

Result<std::optional<std::string>> LinuxNetworkInfo::default_route_ipv4() {
  std::ifstream f(route_table_);
  if (!f) return Error("cannot read the routing table " + route_table_.string());
  std::stringstream buf;
  buf << f.rdbuf();
  auto iface = default_route_interface(buf.str());
  if (!iface) return std::optional<std::string>();
  auto addresses = adapter_addresses();
  if (!addresses) return std::move(addresses).error();
  // The first IPv4 address listed for the interface wins when it has several.
  for (const auto& a : *addresses) {
    if (!a.ipv6 && a.adapter == *iface) return std::optional<std::string>(a.address);
  }
  return std::optional<std::string>();
}

Result<std::string> LinuxNetworkInfo::dns_host_name() {
  char name[256] = {};
  // The last byte is held back so that the zero already there still ends a name that gethostname()
  // cut short.
  if (gethostname(name, sizeof name - 1) != 0) return Error(std::strerror(errno));
  std::string host = name;
  if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  return host;
}

}  // namespace quorril::platform::linux_backend
