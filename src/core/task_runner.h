// Work that outlives the code that asked for it (an overlay hidden a few
// seconds later, a dialog shown without blocking the caller, a listener
// started after a pause) runs here instead of on a detached thread: a small
// pool runs tasks now, one timer thread hands delayed tasks to the pool when
// they are due. The application context owns one runner (AppHandle::tasks())
// and stops it at exit, so no task runs once the program is going down.
//
// - Threads start on first use: a runner nobody posts to costs nothing.
// - Delays are measured on the runner's clock (a ManualClock lets them pass
//   at once, in order; see Clock::wait_for).
// - stop() refuses new tasks, drops every task not yet started (delayed or
//   not), lets the running ones end and joins every thread. Called from one
//   of the runner's own tasks, it does not wait for that thread, which ends
//   when its task returns.
// - A task that throws is logged and the thread goes on.
// All members are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/clock.h"

namespace quorril {

class TaskRunner {
 public:
  // At most `threads` (at least 1) tasks run at the same time.
  explicit TaskRunner(std::shared_ptr<Clock> clock, size_t threads = 4);
  ~TaskRunner();  // stop()
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `task` to run as soon as a thread is free; false (and the task is
  // dropped) once the runner is stopped.
  bool post(std::function<void()> task);
  // Queues `task` to run once `delay` has passed on the runner's clock.
  bool post_after(std::chrono::nanoseconds delay, std::function<void()> task);

  // The clock later delays are measured on (tasks already waiting keep their
  // due time).
  void set_clock(std::shared_ptr<Clock> clock);

  void stop();
  bool stopped() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quorril
