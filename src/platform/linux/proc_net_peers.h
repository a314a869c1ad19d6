// LocalPeers on Linux: the owner of a connection as /proc/net/tcp lists it
// (the "uid" column of the line whose local address is the client's and
// whose remote address is the server's). Reads the file at every call.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/local_peers.h"

namespace quorril::platform::linux_backend {

class ProcNetPeers : public LocalPeers {
 public:
  explicit ProcNetPeers(std::filesystem::path table = "/proc/net/tcp");
  std::optional<uint32_t> owner(const Ipv4Endpoint& client, const Ipv4Endpoint& server) override;
  uint32_t current_user() override;

 private:
  std::filesystem::path table_;
};

// The owner listed in the text of a /proc/net/tcp table, for tests.
std::optional<uint32_t> find_tcp_owner(std::string_view table, const Ipv4Endpoint& client,
                                       const Ipv4Endpoint& server);

}  // namespace quorril::platform::linux_backend
