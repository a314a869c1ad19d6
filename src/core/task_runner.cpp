#include "core/task_runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"

namespace quorril {
namespace {

constexpr const char* kTarget = "quorril_lib::tasks";

struct Delayed {
  std::chrono::steady_clock::time_point due;
  uint64_t seq;
  std::function<void()> task;
};

// A min-heap on (due, seq): equal due times run in the order posted.
bool later(const Delayed& a, const Delayed& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

void run_guarded(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    QLOG_ERROR(kTarget, "A background task failed: {}", e.what());
  } catch (...) {
    QLOG_ERROR(kTarget, "A background task failed");
  }
}

}  // namespace

// Shared by the runner and its threads, so a thread that outlives the runner
// (stop() called from its own task) still finds it.
struct TaskRunner::Core {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable timer_cv;
  std::deque<std::function<void()>> ready;
  std::vector<Delayed> delayed;
  std::vector<std::thread> threads;
  std::shared_ptr<Clock> clock;
  size_t max_workers = 1;
  size_t workers = 0;
  size_t idle = 0;
  uint64_t next_seq = 0;
  bool timer_started = false;
  bool timer_changed = false;
  bool stopping = false;

  static void work(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->mu);
    for (;;) {
      ++core->idle;
      core->work_cv.wait(lock, [&] { return core->stopping || !core->ready.empty(); });
      --core->idle;
      if (core->stopping) return;
      auto task = std::move(core->ready.front());
      core->ready.pop_front();
      lock.unlock();
      run_guarded(task);
      // Released before the lock is taken again: what the task held (an
      // application handle) may be the last reference to the runner's owner.
      task = nullptr;
      lock.lock();
    }
  }

  static void time(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->mu);
    while (!core->stopping) {
      if (core->delayed.empty()) {
        core->timer_cv.wait(lock, [&] { return core->stopping || !core->delayed.empty(); });
        continue;
      }
      std::shared_ptr<Clock> clock = core->clock;
      auto now = clock->steady_now();
      auto due = core->delayed.front().due;
      if (due <= now) {
        std::pop_heap(core->delayed.begin(), core->delayed.end(), later);
        core->ready.push_back(std::move(core->delayed.back().task));
        core->delayed.pop_back();
        core->wake_worker();
        continue;
      }
      core->timer_changed = false;
      clock->wait_for(lock, core->timer_cv, due - now,
                      [&] { return core->stopping || core->timer_changed; });
    }
  }

  // Called with `mu` held after a task joined `ready`.
  void wake_worker() {
    if (ready.size() > idle && workers < max_workers) {
      ++workers;
      threads.emplace_back([self = self_ref()] { work(self); });
    }
    work_cv.notify_one();
  }

  std::shared_ptr<Core> self_ref() { return self.lock(); }
  std::weak_ptr<Core> self;
};

TaskRunner::TaskRunner(std::shared_ptr<Clock> clock, size_t threads)
    : core_(std::make_shared<Core>()) {
  core_->self = core_;
  core_->clock = std::move(clock);
  core_->max_workers = std::max<size_t>(threads, 1);
}

TaskRunner::~TaskRunner() { stop(); }

bool TaskRunner::post(std::function<void()> task) {
  std::lock_guard lock(core_->mu);
  if (core_->stopping) return false;
  core_->ready.push_back(std::move(task));
  core_->wake_worker();
  return true;
}

bool TaskRunner::post_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  if (delay <= std::chrono::nanoseconds::zero()) return post(std::move(task));
  std::lock_guard lock(core_->mu);
  if (core_->stopping) return false;
  auto due = core_->clock->steady_now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  core_->delayed.push_back({due, core_->next_seq++, std::move(task)});
  std::push_heap(core_->delayed.begin(), core_->delayed.end(), later);
  core_->timer_changed = true;
  if (!core_->timer_started) {
    core_->timer_started = true;
    core_->threads.emplace_back([self = core_] { Core::time(self); });
  }
  core_->timer_cv.notify_one();
  return true;
}

void TaskRunner::set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(core_->mu);
  core_->clock = std::move(clock);
  core_->timer_changed = true;
  core_->timer_cv.notify_one();
}

void TaskRunner::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> ready;
  std::vector<Delayed> delayed;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    threads.swap(core_->threads);
    ready.swap(core_->ready);
    delayed.swap(core_->delayed);
  }
  core_->work_cv.notify_all();
  core_->timer_cv.notify_all();
  // Dropped outside the lock: a task's captures may run destructors that
  // post (and are refused) or stop this runner again.
  ready.clear();
  delayed.clear();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // Called from one of its own tasks (the task held the runner owner's
      // last reference): the thread cannot join itself; it keeps the core
      // alive through its own reference and returns once `stopping` is seen.
      t.detach();
    } else {
      t.join();
    }
  }
}

bool TaskRunner::stopped() const {
  std::lock_guard lock(core_->mu);
  return core_->stopping;
}

}  // namespace quorril
