// Which local user is at the other end of a loopback TCP connection. The
// local HTTP API accepts only connections of the user who runs it: another
// account of the same machine must not transcribe or reach the prompt
// routes (and spend the owner's remote quota).
//
// Endpoints are IPv4 addresses in host byte order and ports. Thread-safe;
// the object is owned by the application state and lives for the process.
// On Windows the owner is the process owning the connection
// (GetExtendedTcpTable) and its user's security identifier; here user ids
// are numbers.
#pragma once

#include <cstdint>
#include <optional>

namespace quorril::platform {

struct Ipv4Endpoint {
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

class LocalPeers {
 public:
  virtual ~LocalPeers() = default;
  LocalPeers() = default;
  LocalPeers(const LocalPeers&) = delete;
  LocalPeers& operator=(const LocalPeers&) = delete;

  // The user owning the socket at `client` that is connected to `server`;
  // nothing when no such connection is listed (gone, or not local) or the
  // list cannot be read.
  virtual std::optional<uint32_t> owner(const Ipv4Endpoint& client, const Ipv4Endpoint& server) = 0;
  // The user running this process.
  virtual uint32_t current_user() = 0;
};

}  // namespace quorril::platform
