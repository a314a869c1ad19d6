// Opening URLs and files with the user's default applications. Calls return
// once the request has been handed to the system. Thread-safe.
#pragma once

#include <string>

#include "core/result.h"

namespace quorril::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  Opener() = default;
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Only http, https and mailto URLs are opened; others fail.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Opens a file or folder (an absolute path).
  virtual Result<void> open_path(const std::string& path) = 0;
  // Shows the folder that holds `path`.
  virtual Result<void> reveal_item_in_dir(const std::string& path) = 0;
};

}  // namespace quorril::platform
