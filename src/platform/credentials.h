// The operating system's credential store (Windows Credential Manager; the
// Secret Service on Linux). An entry is named by a service and a user
// string, for example service "quorril", user "remote_api_key", and holds
// one secret text.
//
// Implementations never log or print a secret. Each call opens and releases
// what it needs. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorril::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  CredentialStore() = default;
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // Creates or replaces the entry. On failure the previous secret (if any)
  // stays; the error carries the store's text.
  virtual Result<void> write(std::string_view service, std::string_view user,
                             std::string_view secret) = 0;
  // The secret, or nothing when no such entry exists. Fails only when the
  // store cannot be reached or read.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view user) = 0;
  // Deletes the entry. Returns false when there was none.
  virtual Result<bool> remove(std::string_view service, std::string_view user) = 0;
};

}  // namespace quorril::platform
