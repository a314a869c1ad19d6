// TerminationRequests on Linux: handlers for SIGTERM and SIGINT write one
// byte to a pipe (all a signal handler may safely do), and a thread of the
// service reads it and calls the request handler. Toolkits may reset the
// signal mask of the main thread, so the signals are caught rather than
// blocked. Only one instance may watch at a time.
#pragma once

#include <signal.h>

#include <thread>

#include "platform/termination.h"

namespace quorril::platform::linux_backend {

class SignalTermination : public TerminationRequests {
 public:
  SignalTermination() = default;
  ~SignalTermination() override;
  Result<void> watch(std::function<void()> handler) override;

 private:
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
  int signal_pipe_[2] = {-1, -1};
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quorril::platform::linux_backend
