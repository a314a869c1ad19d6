// A real main-thread queue for tests: one thread of its own plays the event
// loop and runs posted work in order. Running posted work inline would hide
// the deadlocks this queue exists to show. drain() waits until everything
// posted so far (and what that work posts) has run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/main_thread.h"

namespace quorril::platform::memory {

class FakeMainThread : public MainThread {
 public:
  FakeMainThread() : thread_([this] { loop(); }) {}
  ~FakeMainThread() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  Result<void> post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (stopping_ || closed_) return Error("event loop is not running");
    queue_.push_back(std::move(work));
    ++posted_;
    cv_.notify_all();
    return {};
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }

  // Blocks until the queue is empty and nothing runs. Must not be called on
  // the main thread.
  void drain() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return queue_.empty() && !running_; });
  }
  // Later posts fail, as after the end of the event loop.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  size_t posted_count() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      auto work = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      lock.unlock();
      work();
      lock.lock();
      running_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool closed_ = false;
  bool running_ = false;
  size_t posted_ = 0;
  std::thread thread_;
};

}  // namespace quorril::platform::memory
