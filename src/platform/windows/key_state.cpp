// The key state read through GetAsyncKeyState, the keyboard layout through
// MapVirtualKeyW, and the reserved chords kept from the focused window by a
// low-level keyboard hook.
#include <windows.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/windows/held_back_keys.h"
#include "platform/windows/key_event.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

bool async_down(int virtual_key) {
  return (static_cast<unsigned short>(GetAsyncKeyState(virtual_key)) & 0x8000u) != 0;
}

uint8_t held_modifier_bits() {
  uint8_t bits = 0;
  if (async_down(VK_CONTROL)) bits |= kCtrlBit;
  if (async_down(VK_SHIFT)) bits |= kShiftBit;
  if (async_down(VK_MENU)) bits |= kAltBit;
  if (async_down(VK_LWIN) || async_down(VK_RWIN)) bits |= kWinBit;
  return bits;
}

// The key state and the reservation share what the hook saw: a key it keeps
// from the window never reaches GetAsyncKeyState, yet the shortcut system
// must see it held.
//
// The hook lives on a thread of its own (a low-level hook is called through
// the message loop of the thread that installed it), started when the first
// chord is reserved and ended, the hook removed, when none is left or the
// object goes. One hook per process: the callback finds the object through
// `active_`.
class HookedKeys final : public KeyboardState, public KeyGrab {
 public:
  ~HookedKeys() override { stop_hook(); }

  bool is_key_down(uint16_t virtual_key) override {
    if (virtual_key == 0 || virtual_key > 254) return false;
    {
      std::lock_guard lock(mu_);
      if (routes_[virtual_key] == KeyRoute::HeldBack) return true;
    }
    // The generic modifier codes are answered by the system itself (down
    // when either side is), as are the mouse buttons, swapped ones included.
    return async_down(virtual_key);
  }

  Result<void> set_grabbed_chords(const std::vector<std::vector<uint32_t>>& chords) override {
    std::lock_guard calls(calls_mu_);
    auto wanted = reservable_chords(chords);
    {
      std::lock_guard lock(mu_);
      chords_ = wanted;
    }
    if (wanted.empty()) {
      stop_hook();
      return {};
    }
    if (thread_.joinable()) return {};
    if (auto started = start_hook(); !started) {
      std::lock_guard lock(mu_);
      chords_.clear();
      return started;
    }
    return {};
  }

  bool reserved_key_down() override {
    std::lock_guard lock(mu_);
    for (const ReservedChord& c : chords_) {
      if (routes_[c.key] == KeyRoute::HeldBack || async_down(c.key)) return true;
    }
    return false;
  }

 private:
  static LRESULT CALLBACK on_keyboard_event(int code, WPARAM message, LPARAM data) {
    HookedKeys* self = active_.load();
    if (code == HC_ACTION && self != nullptr &&
        self->swallows(message, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data))) {
      return 1;
    }
    return CallNextHookEx(nullptr, code, message, data);
  }

  bool swallows(WPARAM message, const KBDLLHOOKSTRUCT& key) {
    if (key.vkCode == 0 || key.vkCode > 254) return false;
    KeyboardEvent event;
    event.virtual_key = static_cast<uint16_t>(key.vkCode);
    event.release = message == WM_KEYUP || message == WM_SYSKEYUP;
    event.injected_by_us =
        (key.flags & LLKHF_INJECTED) != 0 && key.dwExtraInfo == kInjectedInputTag;
    const uint8_t held = held_modifier_bits();
    std::lock_guard lock(mu_);
    KeyRoute& route = routes_[event.virtual_key];
    const KeyDecision decision = decide_key_event(chords_, held, route, event);
    route = decision.next;
    // Injected once the callback has returned, from the hook's own loop.
    if (decision.mask_modifiers) PostThreadMessageW(GetCurrentThreadId(), kMaskMessage, 0, 0);
    return decision.swallow;
  }

  static void click_mask_key() {
    INPUT clicks[2] = {key_event(kMenuMaskKey, false), key_event(kMenuMaskKey, true)};
    SendInput(2, clicks, sizeof(INPUT));
  }

  // Starts the hook's thread and waits until the hook is in place or refused.
  Result<void> start_hook() {
    HookedKeys* expected = nullptr;
    if (!active_.compare_exchange_strong(expected, this)) {
      return Error("Failed to reserve the shortcut keys: another keyboard hook of this process");
    }
    std::promise<DWORD> installed;
    auto result = installed.get_future();
    thread_ = std::thread([this, &installed] {
      MSG msg;
      // The thread's message queue, so that the stop's WM_QUIT finds it.
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &HookedKeys::on_keyboard_event,
                                     GetModuleHandleW(nullptr), 0);
      hook_thread_id_.store(GetCurrentThreadId());
      installed.set_value(hook != nullptr ? 0 : GetLastError());
      if (hook == nullptr) return;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == kMaskMessage) click_mask_key();
      }
      UnhookWindowsHookEx(hook);
    });
    const DWORD error = result.get();
    if (error == 0) return {};
    thread_.join();
    active_.store(nullptr);
    return Error("Failed to reserve the shortcut keys: " + windows::error_text(error));
  }

  // Removes the hook and ends its thread; keys it held back read as up again.
  void stop_hook() {
    if (thread_.joinable()) {
      PostThreadMessageW(hook_thread_id_.load(), WM_QUIT, 0, 0);
      thread_.join();
      HookedKeys* self = this;
      active_.compare_exchange_strong(self, nullptr);
    }
    std::lock_guard lock(mu_);
    routes_.fill(KeyRoute::Up);
  }

  static constexpr UINT kMaskMessage = WM_APP + 1;
  static inline std::atomic<HookedKeys*> active_{nullptr};

  std::mutex calls_mu_;  // serialises starting and stopping the hook
  std::thread thread_;
  std::atomic<DWORD> hook_thread_id_{0};
  std::mutex mu_;  // chords_ and routes_, shared with the hook's thread
  std::vector<ReservedChord> chords_;
  std::array<KeyRoute, 256> routes_{};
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

HookedKeyServices make_hooked_keys() {
  auto keys = std::make_shared<HookedKeys>();
  return {keys, keys};
}
std::shared_ptr<KeyLayout> make_key_layout() { return std::make_shared<ThreadKeyLayout>(); }

}  // namespace quorril::platform::win32
