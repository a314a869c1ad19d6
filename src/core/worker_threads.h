// Short-lived threads with an owner: each run() starts one thread for one
// piece of work (a shortcut's start or stop, a transform, an asynchronous
// command's reply) that may block for a while, so it does not take one of
// the task runner's few threads. The owner (a state object of the
// application context) closes them at exit.
//
// - run() starts a thread; threads that have ended are joined by the next
//   run(), so a long session does not accumulate them.
// - close(limit) refuses new threads and joins every one started; a thread
//   still running when `limit` has passed (blocked in a network wait of its
//   own time limit) is left to end by itself, with a warning, so the exit
//   stays prompt. A call from one of the threads skips itself.
// All members are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.h"

namespace quorril {

// The exit-time join of one thread whose `done` flag it sets as its last
// step: joined once the flag is up, waiting no later than `deadline`. A thread
// that is the caller itself (its work dropped its owner's last reference)
// cannot join itself and is detached; so is one still busy at the deadline
// (logged with `what`, e.g. "A chunk worker"), which holds what it uses
// itself. True when the thread was joined.
bool join_by(std::thread& thread, const std::atomic<bool>& done,
             std::chrono::steady_clock::time_point deadline, std::string_view what);

class WorkerThreads {
 public:
  // `name` is for the log.
  explicit WorkerThreads(std::string name);
  ~WorkerThreads();  // close()
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts `work` on a new thread; false when closed (nothing runs) or when
  // no thread could be made.
  bool run(std::function<void()> work);

  // Threads started and not yet joined (finished ones included until the
  // next run()).
  size_t size() const;

  bool closing() const;
  void close(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::string name_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<Worker> workers_;
};

// The application context's own workers (shortcut actions, selection
// transforms, warm-ups, asynchronous command replies, the wake-word
// auto-stop), a state object of the context that app::shutdown closes.
struct BackgroundWorkers {
  WorkerThreads threads{"background"};
};

// Runs `work` on one of the context's workers; false (nothing runs, logged)
// once they are closed or when no thread could be made.
bool run_in_background(const AppHandle& app, std::function<void()> work);

// The exit step: no new worker starts, the running ones are joined (those
// still busy after `limit` are left to end by themselves).
void close_background_workers(const AppHandle& app,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quorril
