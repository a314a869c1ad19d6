// Requests to end the program on Windows: the console's Ctrl+C, Ctrl+Break
// and close, and the end of the user's session (the console's logoff and
// shutdown events, and WM_ENDSESSION for a program without a console, seen
// by a hidden window of the service's own thread).
#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

class ConsoleAndSessionTermination;

// The console's handler is process-wide; it reaches the one watching service.
std::mutex g_watcher_mutex;
ConsoleAndSessionTermination* g_watcher = nullptr;

class ConsoleAndSessionTermination final : public TerminationRequests {
 public:
  ~ConsoleAndSessionTermination() override {
    {
      std::lock_guard lock(g_watcher_mutex);
      if (g_watcher == this) {
        SetConsoleCtrlHandler(&ConsoleAndSessionTermination::on_console, FALSE);
        g_watcher = nullptr;
      }
    }
    if (thread_.joinable()) {
      if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      thread_.join();
    }
  }

  Result<void> watch(std::function<void()> handler) override {
    {
      std::lock_guard lock(g_watcher_mutex);
      if (g_watcher != nullptr) return Error("Termination requests are watched already");
      handler_ = std::move(handler);
      if (!SetConsoleCtrlHandler(&ConsoleAndSessionTermination::on_console, TRUE)) {
        return Error("Failed to watch the console: " + windows::error_text(GetLastError()));
      }
      g_watcher = this;
    }
    std::promise<void> ready;
    auto made = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    made.wait();
    return {};
  }

  void request() {
    std::lock_guard lock(handler_mutex_);
    if (handler_) handler_();
  }

 private:
  static BOOL WINAPI on_console(DWORD event) {
    {
      std::lock_guard lock(g_watcher_mutex);
      if (g_watcher == nullptr) return FALSE;
      g_watcher->request();
    }
    // After a close, logoff or shutdown the system ends the process once
    // this returns: give the loop the time to save what it holds (the
    // process ends sooner when the program exits by itself).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      Sleep(4000);
    }
    return TRUE;
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self =
        reinterpret_cast<ConsoleAndSessionTermination*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_QUERYENDSESSION) return TRUE;
    if (msg == WM_ENDSESSION && wp && self != nullptr) {
      self->request();
      return 0;
    }
    if (msg == WM_CLOSE) {
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void serve(std::promise<void>& ready) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ConsoleAndSessionTermination::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorrilSessionEnd";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                            nullptr, wc.hInstance, nullptr);
    if (hwnd_ != nullptr) SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready.set_value();
    if (hwnd_ == nullptr) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    hwnd_ = nullptr;
  }

  std::mutex handler_mutex_;
  std::function<void()> handler_;
  std::thread thread_;
  std::atomic<HWND> hwnd_{nullptr};
};

}  // namespace

std::unique_ptr<TerminationRequests> make_termination_requests() {
  return std::make_unique<ConsoleAndSessionTermination>();
}

}  // namespace quorril::platform::win32
