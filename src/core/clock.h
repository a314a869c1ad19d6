// The injectable clock. Code that waits or stamps times asks the clock of its
// application handle, so tests can run hours of timers in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorril {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point system_now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Blocks the calling thread for `d` (a manual clock advances instead).
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Waits on `cv` (with `lock` held on entry and on return) until `done()`
  // holds or `d` has passed on this clock; answers done(). This form sleeps
  // for `d` with the lock released, so only the end of `d` wakes it; the
  // system clock wakes at once when `cv` is notified and `done()` holds.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::nanoseconds d, const std::function<bool()>& done);
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds d) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::nanoseconds d, const std::function<bool()>& done) override;
};

// A clock that moves only when told to. sleep_for() advances it by the
// requested time and returns at once, so single-threaded code under test
// sees its waits pass without real time passing. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point start =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::chrono::system_clock::time_point system_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  void set_system_time(std::chrono::system_clock::time_point t);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace quorril
