// Network facts from the IP helper: GetAdaptersAddresses for the adapters
// (all families, the buffer grown to the size the system asks for), the
// IPv4 routing table for the default route, and GetComputerNameExW for the
// physical DNS host name.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

// The adapters with their unicast addresses; the buffer is kept alive by
// the returned string.
Result<std::string> adapters() {
  // When the buffer is too small the call stores the needed size here, and the next try uses it.
  // The list can grow between two calls, hence several tries.
  ULONG size = 15000;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string buffer(size, '\0');
    ULONG r = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    // The entries hold pointers into this same storage, so the list is valid only while it lives;
    // the links in a copy would still point into the original.
    if (r == ERROR_SUCCESS) return buffer;
    if (r == ERROR_NO_DATA) return std::string();
    if (r != ERROR_BUFFER_OVERFLOW) return Error(windows::error_text(r));
  }
  return Error("the adapter list kept growing");
}

// Null for the empty string that adapters returns when there are none, so the callers' loops end
// at once.
const IP_ADAPTER_ADDRESSES* first(const std::string& buffer) {
  return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

// Expects an IPv4 or IPv6 address, which both callers check first: any other family would be read
// as IPv6. IPv6 text carries no zone index, and a failed conversion gives an empty string.
std::string address_text(const SOCKADDR* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

class Win32NetworkInfo final : public NetworkInfo {
 public:
  Result<std::vector<AdapterAddress>> adapter_addresses() override {
    auto buffer = adapters();
    if (!buffer) return std::move(buffer).error();
    std::vector<AdapterAddress> out;
    for (auto* a = first(*buffer); a != nullptr; a = a->Next) {
      const std::string name = a->FriendlyName ? windows::to_utf8(a->FriendlyName) : "";
      // An adapter with two addresses gives two entries under the same name, and one without
      // addresses gives none.
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const SOCKADDR* sa = u->Address.lpSockaddr;
        if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
        out.push_back({name, address_text(sa), sa->sa_family == AF_INET6});
      }
    }
    return out;
  }

  // An empty optional means that there is no default route or that its adapter has no IPv4
  // address; an error means that a lookup failed.
  Result<std::optional<std::string>> default_route_ipv4() override {
    ULONG size = 0;
    DWORD r = GetIpForwardTable(nullptr, &size, FALSE);
    std::string table;
    while (r == ERROR_INSUFFICIENT_BUFFER) {
      table.assign(size, '\0');
      r = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(table.data()), &size, FALSE);
    }
    if (r == ERROR_NO_DATA) return std::optional<std::string>();
    if (r != NO_ERROR) {
      return Error("Failed to read the routing table: " + windows::error_text(r));
    }
    // The default route of the lowest metric.
    const auto* routes = reinterpret_cast<const MIB_IPFORWARDTABLE*>(table.data());
    const MIB_IPFORWARDROW* best = nullptr;
    for (DWORD i = 0; i < routes->dwNumEntries; ++i) {
      const auto& row = routes->table[i];
      if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
      // The strict comparison keeps the first row on a tie: metrics 35, 25, 25 select the second
      // row. best points into table, which must stay unchanged while it is used.
      if (best == nullptr || row.dwForwardMetric1 < best->dwForwardMetric1) best = &row;
    }
    if (best == nullptr) return std::optional<std::string>();
    auto buffer = adapters();
    if (!buffer) return std::move(buffer).error();
    for (auto* a = first(*buffer); a != nullptr; a = a->Next) {
      // The route names its adapter by interface index; the first IPv4 address listed there is the
      // answer.
      if (a->IfIndex != best->dwForwardIfIndex) continue;
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const SOCKADDR* sa = u->Address.lpSockaddr;
        if (sa != nullptr && sa->sa_family == AF_INET) {
          return std::optional<std::string>(address_text(sa));
        }
      }
    }
    return std::optional<std::string>();
  }

  Result<std::string> dns_host_name() override {
    DWORD size = 0;
    // Without a buffer the call reports the size including the ending null, while the second call
    // reports the length without it. For the name desk that is 5, then 4, so the later resize
    // drops the null.
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    std::wstring name(size, L'\0');
    if (size == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
      return Error(windows::error_text(GetLastError()));
    }
    name.resize(size);
    return windows::to_utf8(name);
  }
};

}  // namespace

std::shared_ptr<NetworkInfo> make_win32_network_info() {
  return std::make_shared<Win32NetworkInfo>();
}

}  // namespace quorril::platform::win32
