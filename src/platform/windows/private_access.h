// Files and folders that only the current user may open: a protected access
// list (nothing inherited) granting full access to the user's own security
// identifier alone. Thread-safe; the user is looked up on each call.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace quorril::platform::windows {

// Security attributes for CreateFileW and CreateDirectoryW. Owns the
// descriptor (released with LocalFree).
class PrivateAccess {
 public:
  // `folder` makes the entry inherited by what is created inside.
  static Result<PrivateAccess> for_current_user(bool folder);

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }

 private:
  struct Free {
    void operator()(void* p) const { LocalFree(p); }
  };
  std::unique_ptr<void, Free> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The current user's security identifier in its text form ("S-1-5-21-...").
Result<std::string> current_user_sid();

// Replaces the access list of `path` with the private one.
Result<void> restrict_to_current_user(const std::filesystem::path& path, bool folder);

// Whether the access list of `path` grants anything to anyone but the current
// user and the system account.
Result<bool> open_to_others(const std::filesystem::path& path);

// Whether the owner of `path` is the current user.
Result<bool> owned_by_current_user(const std::filesystem::path& path);

}  // namespace quorril::platform::windows
