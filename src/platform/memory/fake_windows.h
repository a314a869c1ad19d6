// In-memory windows for tests: labels that exist, which one has the focus,
// and a failure to inject into the focus query.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/window.h"

namespace quorril::platform::memory {

class FakeWindows : public WindowService {
 public:
  void add(std::string label, bool focused = false) {
    std::lock_guard lock(mu_);
    windows_[std::move(label)] = focused;
  }
  void remove(const std::string& label) {
    std::lock_guard lock(mu_);
    windows_.erase(label);
  }
  void set_focused(const std::string& label, bool focused) {
    std::lock_guard lock(mu_);
    windows_[label] = focused;
  }
  void fail_focus_query(std::string message) {
    std::lock_guard lock(mu_);
    focus_failure_ = std::move(message);
  }

  bool exists(std::string_view label) const override {
    std::lock_guard lock(mu_);
    return windows_.count(std::string(label)) > 0;
  }
  Result<bool> is_focused(std::string_view label) const override {
    std::lock_guard lock(mu_);
    if (!focus_failure_.empty()) return Error(focus_failure_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window not found");
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> windows_;
  std::string focus_failure_;
};

}  // namespace quorril::platform::memory
