// An in-memory credential store whose operations a test can make fail.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/credentials.h"

namespace quorril::platform::memory {

// Keeps secrets in a map keyed by service and user, and stands in for a credential store in tests.
// Each operation of the interface takes the mutex, then returns the injected failure if one is
// set, and only then touches the map.
class FakeCredentialStore : public CredentialStore {
 public:
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override {
    std::lock_guard lock(mu_);
    // Tested before the map is touched, so a write that fails leaves an earlier secret in place.
    if (!failure_.empty()) return Error(failure_);
    entries_[key(service, user)] = std::string(secret);
    return {};
  }
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view user) override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    auto it = entries_.find(key(service, user));
    // A missing entry is a success holding an empty optional, which callers can tell apart from an
    // Error.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Result<bool> remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    return entries_.erase(key(service, user)) > 0;
  }

  // Every later call fails with `message` (empty: succeed again).
  void fail_with(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  // A pair keeps the two parts apart: ("ab", "c") and ("a", "bc") would collide if they were
  // joined.
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view u) {
    return {std::string(s), std::string(u)};
  }
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::string failure_;
};

}  // namespace quorril::platform::memory
