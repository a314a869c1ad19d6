// Requests from outside to end the program: SIGTERM and SIGINT on Linux (a
// session logout, `kill`, Ctrl+C in the terminal that started it); on
// Windows the console's close and the end of the user's session. The shell
// answers each the way it answers --quit: the event loop ends, the stores
// are flushed and the windows closed.
//
// Lifetime: call watch() when the loop can act on requests; destroying the
// service stops its thread and gives the signals back their previous
// effect. Thread-safe; the handler runs on the service's thread, never in
// a signal handler.
#pragma once

#include <functional>

#include "core/result.h"

namespace quorril::platform {

class TerminationRequests {
 public:
  virtual ~TerminationRequests() = default;
  TerminationRequests() = default;
  TerminationRequests(const TerminationRequests&) = delete;
  TerminationRequests& operator=(const TerminationRequests&) = delete;

  // Calls `handler` once for every request until the service is destroyed.
  // Fails when the requests cannot be watched (the program then ends the
  // default way on a request).
  virtual Result<void> watch(std::function<void()> handler) = 0;
};

}  // namespace quorril::platform
