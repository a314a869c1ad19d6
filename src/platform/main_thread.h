// The main (event-loop) thread: windows, the tray and dialogs live there.
// post() queues work and returns at once; the work runs later on the main
// thread, in order, also when post() is called from the main thread itself.
// run_and_wait() runs the work inline when called on the main thread (waiting
// for it would deadlock) and otherwise posts it and blocks until it has run.
// Thread-safe.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include "core/result.h"

namespace quorril::platform {

class MainThread {
 public:
  virtual ~MainThread() = default;
  MainThread() = default;
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Fails when the event loop has ended (the work is dropped).
  virtual Result<void> post(std::function<void()> work) = 0;
  virtual bool is_main_thread() const = 0;
};

// Runs `work` on the main thread and returns its result.
template <typename T>
Result<T> run_and_wait(MainThread& main, std::function<Result<T>()> work) {
  if (main.is_main_thread()) return work();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  auto posted = main.post([promise, work = std::move(work)] { promise->set_value(work()); });
  if (!posted) return std::move(posted).error();
  return future.get();
}

}  // namespace quorril::platform
