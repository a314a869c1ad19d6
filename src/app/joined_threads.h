// The application's own short-lived threads (a command given on the command
// line, which may run a whole dictation; shorter start-up steps go to the
// task runner), which the exit waits for instead of leaving them running
// while the process ends.
//
// run() starts a thread; close() (at exit) refuses new ones and joins every
// thread started so far. Thread-safe. Work that waits before acting asks
// closing() first, so a thread started just before the exit does nothing.
#pragma once

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorril::app {

class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() { close(); }

  // Starts `work` on a new thread; false when closed (nothing runs) or when
  // no thread could be made.
  bool run(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    try {
      threads_.emplace_back(std::move(work));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  bool closing() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Refuses new threads and joins every one started (a call from one of
  // them skips itself).
  void close() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorril::app
