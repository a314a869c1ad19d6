// An in-memory keyboard that a test presses and releases keys on. The
// generic modifier codes follow their left and right keys, as on Windows.
#pragma once

#include <algorithm>
#include <atomic>
#include <bitset>
#include <initializer_list>
#include <mutex>

#include "platform/keyboard.h"

namespace quorril::platform::memory {

class FakeKeyboard : public KeyboardState {
 public:
  void press(uint16_t key) { set(key, true); }
  void release(uint16_t key) { set(key, false); }
  void press_all(std::initializer_list<uint16_t> keys) {
    for (auto k : keys) press(k);
  }
  void release_all() {
    std::lock_guard lock(mu_);
    down_.reset();
  }
  // Number of queries so far (a test can wait for the poller to run).
  uint64_t queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

  bool is_key_down(uint16_t key) override {
    std::lock_guard lock(mu_);
    ++queries_;
    if (key >= 256) return false;
    switch (key) {
      case vk::kShift:
        return down_[key] || down_[vk::kLShift] || down_[vk::kRShift];
      case vk::kControl:
        return down_[key] || down_[vk::kLControl] || down_[vk::kRControl];
      case vk::kMenu:
        return down_[key] || down_[vk::kLMenu] || down_[vk::kRMenu];
      default:
        return down_[key];
    }
  }

 private:
  void set(uint16_t key, bool down) {
    std::lock_guard lock(mu_);
    if (key < 256) down_[key] = down;
  }
  mutable std::mutex mu_;
  std::bitset<256> down_;
  uint64_t queries_ = 0;
};

// Records the chords it is asked to reserve; `refuse` names chords that
// "another program" holds.
class FakeKeyGrab : public KeyGrab {
 public:
  Result<void> set_grabbed_chords(const std::vector<std::vector<uint32_t>>& chords) override {
    std::lock_guard lock(mu_);
    ++calls_;
    grabbed_.clear();
    bool refused = false;
    for (const auto& c : chords) {
      if (std::find(refuse_.begin(), refuse_.end(), c) != refuse_.end()) {
        refused = true;
      } else {
        grabbed_.push_back(c);
      }
    }
    if (refused) return Error("Some chords are held by another program");
    return {};
  }
  bool reserved_key_down() override { return reserved_down.load(); }
  // What reserved_key_down() answers, set by the test.
  std::atomic<bool> reserved_down{false};
  std::vector<std::vector<uint32_t>> grabbed() const {
    std::lock_guard lock(mu_);
    return grabbed_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void refuse(std::vector<uint32_t> chord) {
    std::lock_guard lock(mu_);
    refuse_.push_back(std::move(chord));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint32_t>> grabbed_;
  std::vector<std::vector<uint32_t>> refuse_;
  int calls_ = 0;
};

}  // namespace quorril::platform::memory
