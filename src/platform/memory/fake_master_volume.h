// An in-memory master volume that a test moves like a user would, and whose
// reads and writes can be made to fail.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/master_volume.h"

namespace quorril::platform::memory {

class FakeMasterVolume : public MasterVolume {
 public:
  explicit FakeMasterVolume(uint32_t level = 10000) : level_(level) {}

  Result<uint32_t> get_level() override {
    std::lock_guard lock(mu_);
    if (!read_failure_.empty()) return Error(read_failure_);
    return level_;
  }
  Result<void> set_level(uint32_t basis_points) override {
    std::lock_guard lock(mu_);
    if (!write_failure_.empty()) return Error(write_failure_);
    level_ = std::min<uint32_t>(basis_points, 10000);
    writes_.push_back(level_);
    return {};
  }

  // The user moves the slider.
  void user_sets(uint32_t level) {
    std::lock_guard lock(mu_);
    level_ = level;
  }
  uint32_t level() const {
    std::lock_guard lock(mu_);
    return level_;
  }
  std::vector<uint32_t> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void fail_reads(std::string message) {
    std::lock_guard lock(mu_);
    read_failure_ = std::move(message);
  }
  void fail_writes(std::string message) {
    std::lock_guard lock(mu_);
    write_failure_ = std::move(message);
  }

 private:
  mutable std::mutex mu_;
  uint32_t level_;
  std::vector<uint32_t> writes_;
  std::string read_failure_;
  std::string write_failure_;
};

}  // namespace quorril::platform::memory
