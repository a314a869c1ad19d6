#include "core/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorril {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Waits (real time, at most 5 s) until `cond` holds.
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(milliseconds(5));
  return cond();
}

class Journal {
 public:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// A clock whose waits end only when the test opens it; each then advances
// the clock by its whole delay, as a manual clock does.
class HeldClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return {}; }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard own(mu_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard own(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                std::chrono::nanoseconds d, const std::function<bool()>& done) override {
    lock.unlock();
    {
      std::unique_lock own(mu_);
      open_cv_.wait(own, [&] { return open_; });
    }
    sleep_for(d);
    lock.lock();
    return done();
  }
  void open() {
    std::lock_guard own(mu_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  std::chrono::steady_clock::time_point now_{};
  bool open_ = false;
};

// Delays are measured on the runner's clock; tasks due together run in due
// order, and equal due times in the order they were posted.
TEST(TaskRunner, DelayedTasksRunInDueOrderOnTheRunnersClock) {
  auto clock = std::make_shared<HeldClock>();
  Journal journal;
  {
    TaskRunner runner(clock, 1);
    struct Row {
      int ms;
      const char* name;
    };
    for (Row r : {Row{30, "a"}, {10, "b"}, {20, "c"}, {10, "d"}})
      ASSERT_TRUE(runner.post_after(milliseconds(r.ms), [&, r] { journal.add(r.name); }));
    EXPECT_TRUE(journal.items().empty());
    clock->open();
    ASSERT_TRUE(eventually([&] { return journal.items().size() == 4; }));
  }
  EXPECT_EQ(journal.items(), (std::vector<std::string>{"b", "d", "c", "a"}));
}

// On a manual clock (the tests' clock) the delays pass at once.
TEST(TaskRunner, OnAManualClockDelaysPassAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->steady_now();
  TaskRunner runner(clock, 1);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.post_after(hours(1), [&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(clock->steady_now() - start, hours(1));
}

// At exit nothing that has not started runs any more; what runs ends before
// stop() returns, and later posts are refused.
TEST(TaskRunner, StopDropsWaitingTasksAndWaitsForRunningOnes) {
  TaskRunner runner(std::make_shared<SystemClock>(), 1);
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false}, late{false}, queued{false};
  ASSERT_TRUE(runner.post([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  }));
  ASSERT_TRUE(runner.post([&] { queued = true; }));
  ASSERT_TRUE(runner.post_after(hours(1), [&] { late = true; }));
  started.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { runner.stop(); });
  EXPECT_EQ(stopping.wait_for(milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopping.get();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued);
  EXPECT_FALSE(late);
  EXPECT_TRUE(runner.stopped());
  EXPECT_FALSE(runner.post([] {}));
  EXPECT_FALSE(runner.post_after(milliseconds(1), [] {}));
}

TEST(TaskRunner, AThrowingTaskLeavesThePoolWorking) {
  TaskRunner runner(std::make_shared<SystemClock>(), 1);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(runner.post([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// The owner of a runner may go away inside one of its tasks (the last
// application handle was captured by it): the runner is then destroyed on
// its own thread, which must neither wait for itself nor touch freed memory.
TEST(TaskRunner, ARunnerDestroyedByItsOwnTaskEndsCleanly) {
  auto runner = std::make_shared<TaskRunner>(std::make_shared<SystemClock>(), 2);
  std::weak_ptr<TaskRunner> watch = runner;
  std::promise<void> go;
  auto gate = go.get_future().share();
  ASSERT_TRUE(runner->post([keep = runner, gate]() mutable {
    gate.wait();
    keep.reset();
  }));
  runner.reset();
  go.set_value();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

// A stop requested from a task (the exit handler run on the pool) stops the
// runner without waiting for the calling thread.
TEST(TaskRunner, StopFromATaskDoesNotWaitForItself) {
  TaskRunner runner(std::make_shared<SystemClock>(), 2);
  std::promise<void> done;
  ASSERT_TRUE(runner.post([&] {
    runner.stop();
    done.set_value();
  }));
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(runner.stopped());
}

}  // namespace
}  // namespace quorril
