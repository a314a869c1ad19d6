// In-memory network facts that a test sets, and makes fail.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "platform/network.h"

namespace quorril::platform::memory {

// Answers network queries in tests from values the test has set. The setters replace whole values,
// and the queries return copies of them under the same mutex. One failure message covers all three
// queries, and while it is set the stored values are hidden but kept.
class FakeNetwork : public NetworkInfo {
 public:
  void set_addresses(std::vector<AdapterAddress> addresses) {
    std::lock_guard lock(mu_);
    addresses_ = std::move(addresses);
  }
  void set_default_route(std::optional<std::string> ipv4) {
    std::lock_guard lock(mu_);
    default_route_ = std::move(ipv4);
  }
  void set_host_name(std::string name) {
    std::lock_guard lock(mu_);
    host_name_ = std::move(name);
  }
  // Every later call fails with `message` (empty: succeed again).
  void fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }

  Result<std::vector<AdapterAddress>> adapter_addresses() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    return addresses_;
  }
  Result<std::optional<std::string>> default_route_ipv4() override {
    std::lock_guard lock(mu_);
    // An injected failure is an Error, while having no default route is a success with an empty
    // optional.
    if (!failure_.empty()) return Error(failure_);
    return default_route_;
  }
  Result<std::string> dns_host_name() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    return host_name_;
  }

 private:
  std::mutex mu_;
  std::vector<AdapterAddress> addresses_;
  std::optional<std::string> default_route_;
  // Until a test sets something, there are no addresses and no default route, but a host name is
  // present.
  std::string host_name_ = "localhost";
  std::string failure_;
};

}  // namespace quorril::platform::memory
