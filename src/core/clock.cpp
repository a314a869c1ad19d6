/*
 * Supplies a real clock that forwards to the standard library and a manual one that keeps two time
 * points under a mutex. Waiting on the manual clock goes through the base wait_for() into the
 * virtual sleep_for(), which only calls advance(), so a timed wait moves the time forward and ends
 * at once.
 */
#include "core/clock.h"

#include <thread>

namespace quorril {

bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                     std::chrono::nanoseconds d, const std::function<bool()>& done) {
  if (done()) return true;
  // The lock is dropped for the sleep so that other threads can change the state done() reads; it
  // is taken again first, so both calls of done() run under it.
  lock.unlock();
  sleep_for(d);
  lock.lock();
  return done();
}

void SystemClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

bool SystemClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::nanoseconds d, const std::function<bool()>& done) {
  // The predicate overload repeats the wait after a spurious wake-up and, at the timeout, returns
  // the current value of done().
  return cv.wait_for(lock, d, done);
}

// The steady time starts at one hour, so subtracting up to an hour from it stays at or above the
// clock's epoch.
ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : system_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point ManualClock::system_now() {
  std::lock_guard lock(mu_);
  return system_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) { advance(d); }

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Each clock has its own tick length, so the cast is needed and cuts off any remainder: with
  // microsecond ticks, 1500 ns adds 1 µs.
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Moves the wall time alone, forwards or backwards; steady_ keeps its value, so measured intervals
// are unaffected.
void ManualClock::set_system_time(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  system_ = t;
}

}  // namespace quorril
