// An in-memory keyboard layout: the US positions of the punctuation keys,
// which a test can move (set) or remove (clear) to stand for another layout.
#pragma once

#include <map>
#include <mutex>

#include "platform/key_layout.h"

namespace quorril::platform::memory {

class FakeKeyLayout : public KeyLayout {
 public:
  FakeKeyLayout()
      : scan_to_vk_{{12, 189}, {13, 187}, {26, 219}, {27, 221}, {39, 186}, {40, 222},
                    {41, 192}, {43, 220}, {51, 188}, {52, 190}, {53, 191}, {86, 226}} {}

  // Puts `virtual_key` on `scan_code` (0 removes the key).
  void set(uint32_t scan_code, uint32_t virtual_key) {
    std::lock_guard lock(mu_);
    if (virtual_key == 0) {
      scan_to_vk_.erase(scan_code);
    } else {
      scan_to_vk_[scan_code] = virtual_key;
    }
  }

  uint32_t scan_code_to_vk(uint32_t scan_code) override {
    std::lock_guard lock(mu_);
    auto it = scan_to_vk_.find(scan_code);
    return it == scan_to_vk_.end() ? 0 : it->second;
  }
  uint32_t vk_to_scan_code(uint32_t virtual_key) override {
    std::lock_guard lock(mu_);
    for (const auto& [scan, vk] : scan_to_vk_) {
      if (vk == virtual_key) return scan;
    }
    return 0;
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, uint32_t> scan_to_vk_;
};

}  // namespace quorril::platform::memory
