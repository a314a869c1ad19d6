// LocalPeers for tests: owners set by the test, the current user fixed.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/local_peers.h"

namespace quorril::platform::memory {

class FakeLocalPeers : public LocalPeers {
 public:
  explicit FakeLocalPeers(uint32_t current = 1000) : current_(current) {}
  // Every connection from `client_port` belongs to `uid`.
  void set_owner(uint16_t client_port, uint32_t uid) {
    std::lock_guard l(mu_);
    owners_[client_port] = uid;
  }
  // Connections not set explicitly belong to this user (or to nobody known).
  void set_default(std::optional<uint32_t> uid) {
    std::lock_guard l(mu_);
    default_ = uid;
  }
  std::optional<uint32_t> owner(const Ipv4Endpoint& client, const Ipv4Endpoint&) override {
    std::lock_guard l(mu_);
    auto it = owners_.find(client.port);
    return it == owners_.end() ? default_ : std::optional<uint32_t>(it->second);
  }
  uint32_t current_user() override { return current_; }

 private:
  std::mutex mu_;
  uint32_t current_;
  std::optional<uint32_t> default_ = current_;
  std::map<uint16_t, uint32_t> owners_;
};

}  // namespace quorril::platform::memory
