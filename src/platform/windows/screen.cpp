// Monitors through EnumDisplayMonitors, each with the scale of its DPI
// (GetDpiForMonitor where the system has it, 96 DPI being 1.0), and the
// cursor through GetCursorPos.
#include <windows.h>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

double scale_of(HMONITOR monitor) {
  // shcore.dll (Windows 8.1) is looked up at run time.
  using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // Looked up on the first call and kept for the life of the process. The library is never freed,
  // so the pointer stays valid; it is null where the library or the function is missing.
  static const auto get_dpi = [] {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    return shcore == nullptr ? GetDpi{}
                             : reinterpret_cast<GetDpi>(reinterpret_cast<void*>(
                                   GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  UINT x = 0, y = 0;
  if (get_dpi != nullptr && SUCCEEDED(get_dpi(monitor, 0 /* effective DPI */, &x, &y)) && x > 0) {
    // Only the horizontal DPI is used: 144 gives 1.5. A failed query falls through to 1.0.
    return x / 96.0;
  }
  return 1.0;
}

struct Found {
  Monitor monitor;
  bool primary = false;
};

std::optional<Found> describe(HMONITOR handle) {
  MONITORINFO info{};
  // GetMonitorInfoW fails unless the size is filled in first.
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info)) return std::nullopt;
  const RECT& r = info.rcMonitor;
  Found f;
  // The right and bottom edges are exclusive, so the differences are the full size. Left and top
  // can be negative: a monitor from -1920 to 0 is 1920 wide.
  f.monitor = Monitor{r.left, r.top, static_cast<uint32_t>(r.right - r.left),
                      static_cast<uint32_t>(r.bottom - r.top), scale_of(handle)};
  f.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  return f;
}

class Win32Screen final : public Screen {
 public:
  Result<std::vector<Monitor>> monitors() const override {
    std::vector<Monitor> out;
    // The lambda captures nothing, as a system callback requires; the vector reaches it through
    // `data`.
    auto collect = [](HMONITOR handle, HDC, LPRECT, LPARAM data) -> BOOL {
      if (auto f = describe(handle))
        reinterpret_cast<std::vector<Monitor>*>(data)->push_back(f->monitor);
      // TRUE continues the enumeration, so a monitor that cannot be described is left out without
      // ending the list.
      return TRUE;
    };
    if (!EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&out))) {
      return Error("Failed to list the monitors: " + windows::error_text(GetLastError()));
    }
    return out;
  }

  std::optional<Monitor> primary_monitor() const override {
    // The primary monitor has its top-left corner at the origin of the virtual desktop, so the
    // point (0, 0) finds it.
    auto f = describe(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    if (!f || !f->primary) return std::nullopt;
    return f->monitor;
  }

  Result<Point> cursor_position() const override {
    POINT p{};
    if (!GetCursorPos(&p)) {
      return Error("Failed to read the cursor position: " + windows::error_text(GetLastError()));
    }
    return Point{p.x, p.y};
  }
};

}  // namespace

std::shared_ptr<Screen> make_win32_screen() { return std::make_shared<Win32Screen>(); }

}  // namespace quorril::platform::win32
