// The active keyboard layout, in the terms of Windows' MapVirtualKeyW: keys
// are named by their physical position (set-1 scan codes, the position they
// have on a US keyboard) and by the virtual-key code the layout puts there.
// The binding syntax resolves its punctuation keys through it, so "minus"
// means the key right of "0" whatever the layout prints on it.
//
// Neither call fails: a position or code the layout does not know answers 0.
// Thread-safe.
#pragma once

#include <cstdint>

namespace quorril::platform {

class KeyLayout {
 public:
  virtual ~KeyLayout() = default;
  KeyLayout() = default;
  KeyLayout(const KeyLayout&) = delete;
  KeyLayout& operator=(const KeyLayout&) = delete;

  // MAPVK_VSC_TO_VK: the virtual-key code of the key at `scan_code`, or 0.
  virtual uint32_t scan_code_to_vk(uint32_t scan_code) = 0;
  // MAPVK_VK_TO_VSC: the scan code of the key that produces `virtual_key`,
  // or 0.
  virtual uint32_t vk_to_scan_code(uint32_t virtual_key) = 0;
};

}  // namespace quorril::platform
