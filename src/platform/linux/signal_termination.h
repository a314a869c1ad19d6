// TerminationRequests on Linux: SIGTERM and SIGINT are blocked in the
// creating thread (so in every thread started after it) and read from a
// signalfd by a thread of the service, which a pipe wakes for the stop.
#pragma once

#include <signal.h>

#include <thread>

#include "platform/termination.h"

namespace quorril::platform::linux_backend {

class SignalTermination : public TerminationRequests {
 public:
  SignalTermination();
  ~SignalTermination() override;
  Result<void> watch(std::function<void()> handler) override;

 private:
  sigset_t signals_{};
  sigset_t previous_{};
  int signal_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quorril::platform::linux_backend
