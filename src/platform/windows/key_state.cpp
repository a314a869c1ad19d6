// The key state read through GetAsyncKeyState, the keyboard layout through
// MapVirtualKeyW, and the shortcut reservation Windows does without.
#include <windows.h>

#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

class AsyncKeyState final : public KeyboardState {
 public:
  // The generic modifier codes are answered by the system itself (down when
  // either side is), as are the mouse buttons, swapped ones included.
  bool is_key_down(uint16_t virtual_key) override {
    if (virtual_key == 0 || virtual_key > 254) return false;
    return (static_cast<unsigned short>(GetAsyncKeyState(virtual_key)) & 0x8000u) != 0;
  }
};

class UnreservedChords final : public KeyGrab {
 public:
  Result<void> set_grabbed_chords(const std::vector<std::vector<uint32_t>>&) override { return {}; }
  bool reserved_key_down() override { return false; }
};

class ThreadKeyLayout final : public KeyLayout {
 public:
  uint32_t scan_code_to_vk(uint32_t scan_code) override {
    return MapVirtualKeyW(scan_code, MAPVK_VSC_TO_VK);
  }
  uint32_t vk_to_scan_code(uint32_t virtual_key) override {
    return MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC);
  }
};

}  // namespace

std::shared_ptr<KeyboardState> make_async_key_state() { return std::make_shared<AsyncKeyState>(); }
std::shared_ptr<KeyGrab> make_key_grab() { return std::make_shared<UnreservedChords>(); }
std::shared_ptr<KeyLayout> make_key_layout() { return std::make_shared<ThreadKeyLayout>(); }

}  // namespace quorril::platform::win32
