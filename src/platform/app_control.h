// Process control: ending the event loop with an exit code, or restarting the
// program after it. request_exit() may be called from any thread and before
// the loop runs (the loop then ends as soon as it starts); the first request
// decides the code. Thread-safe.
#pragma once

#include <optional>

namespace quorril::platform {

class AppControl {
 public:
  virtual ~AppControl() = default;
  AppControl() = default;
  AppControl(const AppControl&) = delete;
  AppControl& operator=(const AppControl&) = delete;

  virtual void request_exit(int code) = 0;
  // Ends the loop with code 0 and starts the program again afterwards.
  virtual void request_restart() = 0;
  // The code requested so far, if any.
  virtual std::optional<int> exit_requested() const = 0;
  // Whether the program should start again once the loop has ended.
  virtual bool restart_requested() const = 0;
};

}  // namespace quorril::platform
