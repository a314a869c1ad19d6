// Start at login for the current user. The registration launches the program
// with the arguments given to the backend ("--autostart"). Thread-safe.
#pragma once

#include "core/result.h"

namespace quorril::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  Autostart() = default;
  Autostart(const Autostart&) = delete;
  Autostart& operator=(const Autostart&) = delete;

  virtual Result<bool> is_enabled() = 0;
  // Writes the registration anew (also when it exists).
  virtual Result<void> enable() = 0;
  // Removes it; succeeds when there is none.
  virtual Result<void> disable() = 0;
};

}  // namespace quorril::platform
