#include "core/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/fs.h"

namespace quorril {
namespace {

using namespace std::chrono_literals;

TEST(WorkerThreads, FinishedWorkersAreJoinedByTheNextRun) {
  WorkerThreads workers("test");
  std::atomic<int> ran{0};
  ASSERT_TRUE(workers.run([&] { ++ran; }));
  for (int i = 0; i < 400 && ran.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);  // the first one has returned
  ASSERT_TRUE(workers.run([&] { ++ran; }));
  EXPECT_EQ(workers.size(), 1u);  // the ended one was joined, not kept
  workers.close();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(workers.size(), 0u);
}

TEST(WorkerThreads, CloseJoinsRunningWorkersAndRefusesNewOnes) {
  WorkerThreads workers("test");
  std::atomic<bool> finished{false};
  ASSERT_TRUE(workers.run([&] {
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  workers.close();
  EXPECT_TRUE(finished.load()) << "close returned before the worker ended";
  EXPECT_TRUE(workers.closing());
  std::atomic<bool> late{false};
  EXPECT_FALSE(workers.run([&] { late = true; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.load());
}

// A worker blocked in a wait of its own (a slow network reply) must not hold
// the exit: close gives up on it after its limit and the worker ends later.
TEST(WorkerThreads, CloseDoesNotWaitLongerThanItsLimit) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerThreads workers("test");
    ASSERT_TRUE(workers.run([release, ended] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      ended->store(true);
    }));
    const auto t0 = std::chrono::steady_clock::now();
    workers.close(100ms);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
  }
  release->store(true);
  for (int i = 0; i < 400 && !ended->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended->load());
}

TEST(BackgroundWorkers, BelongToTheContextAndStopWithIt) {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::atomic<int> ran{0};
  ASSERT_TRUE(run_in_background(app, [&] { ++ran; }));
  close_background_workers(app);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(run_in_background(app, [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace quorril
