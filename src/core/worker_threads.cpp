/*
 * Keeps a list of threads, each paired with a shared flag that goes up when its work is over.
 * Starting new work takes the ended threads off the list and joins them after the lock is
 * released. Closing empties the list and hands each thread to join_by, which joins or detaches it
 * by a common deadline.
 */
#include "core/worker_threads.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"

namespace quorril {

WorkerThreads::WorkerThreads(std::string name) : name_(std::move(name)) {}

WorkerThreads::~WorkerThreads() { close(); }

bool WorkerThreads::run(std::function<void()> work) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // Running workers move to the front, so the ended ones form a tail to cut off. A worker that
    // calls run() from its work still has its flag down and so does not join itself.
    auto ended = std::partition(workers_.begin(), workers_.end(),
                                [](const Worker& w) { return !w.done->load(); });
    finished.assign(std::make_move_iterator(ended), std::make_move_iterator(workers_.end()));
    workers_.erase(ended, workers_.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([work = std::move(work), done] {
        struct MarkDone {
          std::atomic<bool>& flag;
          // Being a destructor, this raises the flag also when work() throws.
          ~MarkDone() { flag.store(true); }
        } mark{*done};
        try {
          work();
        } catch (const std::exception& e) {
          QLOG_ERROR("quorril_lib::threads", "A worker ended abnormally: {}", e.what());
        }
      });
      workers_.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error&) {
      return false;
    }
  }
  for (auto& w : finished) w.thread.join();
  return true;
}

bool join_by(std::thread& thread, const std::atomic<bool>& done,
             std::chrono::steady_clock::time_point deadline, std::string_view what) {
  if (thread.get_id() == std::this_thread::get_id()) {
    // The caller is this thread: it touches only what it owns from here on
    // and ends when it returns.
    thread.detach();
    return false;
  }
  while (!done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read again after the wait: a thread that has ended is joined even when the deadline is already
  // past.
  if (done.load()) {
    thread.join();
    return true;
  }
  // What it uses it holds itself (the handle keeps the context alive), so
  // nothing it touches goes away before it ends.
  QLOG_WARN("quorril_lib::threads", "{} is still running at exit; left to end", what);
  thread.detach();
  return false;
}

size_t WorkerThreads::size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

bool WorkerThreads::closing() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void WorkerThreads::close(std::chrono::milliseconds limit) {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The list is taken under the lock but joined without it, so a worker that calls size() or
    // run() meanwhile does not deadlock; run() then returns false.
    workers.swap(workers_);
  }
  // One deadline for all: three stuck workers delay the exit by about 5 seconds at the default
  // limit, not 15.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string what = fmt::format("A {} worker", name_);
  for (auto& w : workers) join_by(w.thread, *w.done, deadline, what);
}

bool run_in_background(const AppHandle& app, std::function<void()> work) {
  if (app.state().obtain<BackgroundWorkers>()->threads.run(std::move(work))) return true;
  QLOG_WARN("quorril_lib::threads", "Background work not started: the program is ending");
  return false;
}

void close_background_workers(const AppHandle& app, std::chrono::milliseconds limit) {
  app.state().obtain<BackgroundWorkers>()->threads.close(limit);
}

}  // namespace quorril
