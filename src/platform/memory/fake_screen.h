// In-memory monitors and cursor for tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace quorril::platform::memory {

// Gives tests a scripted list of monitors and a cursor position. The setters and the const queries
// share one mutex. An injected failure affects only the monitor list, so the primary monitor can
// still be read while monitors() fails.
class FakeScreen : public Screen {
 public:
  void set_monitors(std::vector<Monitor> monitors, std::optional<size_t> primary = 0) {
    std::lock_guard lock(mu_);
    monitors_ = std::move(monitors);
    // Stored as an index into the list and not checked here.
    primary_ = primary;
  }
  void set_cursor(std::optional<Point> cursor) {
    std::lock_guard lock(mu_);
    cursor_ = cursor;
  }
  void fail_monitor_list(std::string message) {
    std::lock_guard lock(mu_);
    list_failure_ = std::move(message);
  }

  Result<std::vector<Monitor>> monitors() const override {
    std::lock_guard lock(mu_);
    if (!list_failure_.empty()) return Error(list_failure_);
    return monitors_;
  }
  std::optional<Monitor> primary_monitor() const override {
    std::lock_guard lock(mu_);
    // Covers both no primary and an index past the end: with the default index 0 and an empty
    // list, 0 >= 0 holds and the result is empty.
    if (!primary_ || *primary_ >= monitors_.size()) return std::nullopt;
    return monitors_[*primary_];
  }
  Result<Point> cursor_position() const override {
    std::lock_guard lock(mu_);
    if (!cursor_) return Error("cursor position unavailable");
    return *cursor_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Monitor> monitors_;
  std::optional<size_t> primary_;
  std::optional<Point> cursor_;
  std::string list_failure_;
};

}  // namespace quorril::platform::memory
