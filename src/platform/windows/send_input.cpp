// Simulated input through SendInput. Keys carry their virtual-key code and
// the layout's scan code (extended keys flagged, so that the right-hand
// modifiers and the navigation block arrive as themselves); text is sent as
// Unicode key events, which reach the focused window as characters whatever
// its layout; every event carries kInjectedInputTag.
#include <windows.h>

#include <mutex>
#include <vector>

#include "core/json_io.h"
#include "platform/windows/key_event.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

bool is_extended(uint16_t vk) {
  switch (vk) {
    case VK_RCONTROL:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
    case VK_INSERT:
    case VK_DELETE:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_NUMLOCK:
    case VK_DIVIDE:
    case VK_SNAPSHOT:
      return true;
    default:
      return false;
  }
}

INPUT unicode_event(wchar_t unit, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = static_cast<WORD>(unit);
  in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0u);
  in.ki.dwExtraInfo = kInjectedInputTag;
  return in;
}

INPUT mouse_event(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  in.mi.dwExtraInfo = kInjectedInputTag;
  return in;
}

// Sends the events in one call, so that nothing the user does comes between
// them. Reports how many the system took when it refused some.
Result<void> send(std::vector<INPUT> events) {
  if (events.empty()) return {};
  UINT sent = SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT));
  if (sent == events.size()) return {};
  const DWORD code = GetLastError();
  return Error("Failed to send input (" + std::to_string(sent) + " of " +
               std::to_string(events.size()) + " events): " + windows::error_text(code));
}

// The normalised absolute coordinate (0 to 65535 across the virtual desktop)
// that the system maps back to `pixel`: it takes floor(n * extent / 65536).
LONG normalised(int64_t pixel, int64_t origin, int64_t extent) {
  if (extent <= 0) return 0;
  int64_t n = ((pixel - origin) * 65536 + extent - 1) / extent;
  if (n < 0) n = 0;
  if (n > 65535) n = 65535;
  return static_cast<LONG>(n);
}

class SendInputSession final : public InputSession {
 public:
  ~SendInputSession() override {
    std::vector<INPUT> releases;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
      releases.push_back(key_event(*it, true));
    [[maybe_unused]] auto released = send(std::move(releases));
  }

  Result<void> key(uint16_t virtual_key, KeyDirection direction) override {
    if (virtual_key == 0 || virtual_key > 254) {
      return Error("Failed to send input: no key has the code " + std::to_string(virtual_key));
    }
    std::vector<INPUT> events;
    if (direction != KeyDirection::Release) events.push_back(key_event(virtual_key, false));
    if (direction != KeyDirection::Press) events.push_back(key_event(virtual_key, true));
    if (auto r = send(std::move(events)); !r) return r;
    if (direction == KeyDirection::Press) {
      held_.push_back(virtual_key);
    } else {
      std::erase(held_, virtual_key);
    }
    return {};
  }

  Result<void> text(std::string_view utf8) override {
    size_t bad = 0;
    if (!json::is_valid_utf8(utf8, &bad)) {
      return Error("Failed to type the text: invalid UTF-8 at byte " + std::to_string(bad));
    }
    const std::wstring wide = windows::to_wide(utf8);
    std::vector<INPUT> events;
    events.reserve(wide.size() * 2);
    for (size_t i = 0; i < wide.size(); ++i) {
      const wchar_t c = wide[i];
      if (c == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n') continue;
      if (c == L'\n' || c == L'\r' || c == L'\t') {
        const uint16_t vk = c == L'\t' ? VK_TAB : VK_RETURN;
        events.push_back(key_event(vk, false));
        events.push_back(key_event(vk, true));
      } else {
        // A character beyond the first plane goes as its two surrogates,
        // each pressed and released, which the system joins into one.
        events.push_back(unicode_event(c, false));
        events.push_back(unicode_event(c, true));
      }
    }
    return send(std::move(events));
  }

  Result<PointerPosition> pointer_position() override {
    POINT p{};
    if (!GetCursorPos(&p)) {
      return Error("Failed to read the cursor position: " + windows::error_text(GetLastError()));
    }
    return PointerPosition{p.x, p.y};
  }

  Result<void> move_pointer_to(PointerPosition position) override {
    const int x0 = GetSystemMetrics(SM_XVIRTUALSCREEN), y0 = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (w <= 0 || h <= 0) return Error("Failed to move the pointer: no screen");
    return send({mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK,
                             normalised(position.x, x0, w), normalised(position.y, y0, h))});
  }

  Result<void> click(MouseButton button) override {
    const bool right = button == MouseButton::Right;
    return send({mouse_event(right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN),
                 mouse_event(right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP)});
  }

  Result<void> wheel(int32_t delta) override {
    return send({mouse_event(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(delta))});
  }

 private:
  std::vector<uint16_t> held_;
};

class SendInputInjector final : public InputInjector {
 public:
  Result<std::unique_ptr<InputSession>> open_session() override {
    return std::unique_ptr<InputSession>(std::make_unique<SendInputSession>());
  }
};

}  // namespace

INPUT key_event(uint16_t vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0u) | (is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0u);
  in.ki.dwExtraInfo = kInjectedInputTag;
  return in;
}

std::shared_ptr<InputInjector> make_send_input_injector() {
  return std::make_shared<SendInputInjector>();
}

}  // namespace quorril::platform::win32
