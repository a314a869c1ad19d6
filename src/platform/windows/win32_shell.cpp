// The desktop shell on Win32 without web views: the event loop is the main
// thread's message loop, carried by a message-only window that runs posted
// work and ends the loop; the tray is a notification-area icon with a popup
// menu; links and folders open through the shell.
//
// The pages need the WebView2 runtime, which this build has no access to.
// Until a WebView2 backend takes its place, the window service keeps each
// window as a record (shown or hidden, its place and size) with no page, so
// the application runs the same: tray, shortcuts, dictation and the servers
// work, and nothing is drawn.
#include <windows.h>

#include <shellapi.h>
#include <wincodec.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "core/events.h"
#include "platform/windows/com_object.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

// Numbers from WM_APP up are left to applications, so these cannot clash with the system's own
// messages.
constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kEndLoop = WM_APP + 2;
constexpr UINT kTrayEvent = WM_APP + 3;
constexpr UINT kTrayIconId = 1;

// Call it straight after the failing call: any Win32 call in between may replace the thread's last
// error.
Error last_error(const std::string& what) {
  return Error(what + ": " + windows::error_text(GetLastError()));
}

using windows::ComPtr;

// A PNG as an icon, through the Windows Imaging Component.
Result<HICON> icon_from_png(const std::string& png) {
  if (png.empty()) return Error("Failed to decode the icon: no image");
  windows::ComScope com(COINIT_APARTMENTTHREADED);
  auto fail = [&](const char* what, HRESULT hr) -> Result<HICON> {
    return Error(std::string("Failed to decode the icon: ") + what + ": " +
                 windows::error_text(static_cast<unsigned long>(hr)));
  };
  Result<HICON> out = Error("Failed to decode the icon");
  {
    // Declared after `com` and in an inner block, so that these pointers are destroyed before the
    // COM scope is.
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICBitmapSource> bgra;
    UINT w = 0, h = 0;
    // Each step runs only while `hr` still holds a success, so the first failure passes through
    // the rest unchanged to the one check below.
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&factory.p));
    if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream.p);
    if (SUCCEEDED(hr)) {
      // The stream reads the caller's bytes in place, without a copy, so `png` must stay alive and
      // unchanged until decoding is done.
      hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                        static_cast<DWORD>(png.size()));
    }
    if (SUCCEEDED(hr)) {
      hr = factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                            &decoder.p);
    }
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame.p);
    // Whatever pixel format the PNG has, it becomes 4 bytes per pixel here; the colour masks and
    // the row length below rely on that.
    if (SUCCEEDED(hr)) hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, &bgra.p);
    if (SUCCEEDED(hr)) hr = bgra->GetSize(&w, &h);
    // Each side must be 1 to 1024 pixels, which also bounds the buffer: 1024 * 1024 * 4 is
    // 4,194,304 bytes, well within a UINT.
    if (SUCCEEDED(hr) && (w == 0 || h == 0 || w > 1024 || h > 1024)) hr = E_INVALIDARG;
    if (FAILED(hr)) {
      out = fail("the image cannot be read", hr);
    } else {
      BITMAPV5HEADER bi{};
      bi.bV5Size = sizeof bi;
      bi.bV5Width = static_cast<LONG>(w);
      // CopyPixels writes the top row first, while a positive height would mean a bottom-up bitmap
      // and turn the icon upside down.
      bi.bV5Height = -static_cast<LONG>(h);  // top to bottom
      bi.bV5Planes = 1;
      bi.bV5BitCount = 32;
      bi.bV5Compression = BI_BITFIELDS;
      // The bytes lie in memory as blue, green, red, alpha, which a little-endian 32-bit read sees
      // as 0xAARRGGBB: opaque red is 00 00 FF FF, or 0xFFFF0000.
      bi.bV5RedMask = 0x00FF0000;
      bi.bV5GreenMask = 0x0000FF00;
      bi.bV5BlueMask = 0x000000FF;
      bi.bV5AlphaMask = 0xFF000000;
      void* bits = nullptr;
      HDC screen = GetDC(nullptr);
      HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS,
                                       &bits, nullptr, 0);
      ReleaseDC(nullptr, screen);
      // CreateIconIndirect asks for a mask bitmap even when the colour bitmap carries its own
      // alpha.
      HBITMAP mask = CreateBitmap(static_cast<int>(w), static_cast<int>(h), 1, 1, nullptr);
      if (color != nullptr && mask != nullptr &&
          SUCCEEDED(bgra->CopyPixels(nullptr, w * 4, w * h * 4, static_cast<BYTE*>(bits)))) {
        ICONINFO info{};
        info.fIcon = TRUE;
        info.hbmColor = color;
        info.hbmMask = mask;
        // The icon gets copies of both bitmaps, so they are deleted below whether or not this
        // succeeds. The icon itself passes to the caller, who must free it with DestroyIcon.
        HICON icon = CreateIconIndirect(&info);
        out = icon != nullptr ? Result<HICON>(icon)
                              : Result<HICON>(last_error("Failed to make the icon"));
      }
      if (color != nullptr) DeleteObject(color);
      if (mask != nullptr) DeleteObject(mask);
    }
  }
  return out;
}

// The loop's state, shared by the services of one shell.
class Loop {
 public:
  // Windows delivers a window's messages to the thread that created it, so the constructing thread
  // is the loop's thread and run() must be called on it.
  Loop() : thread_(GetCurrentThreadId()) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Loop::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorrilShellLoop";
    RegisterClassW(&wc);
    // A hidden top-level window rather than a message-only one: the tray's
    // notifications and the taskbar's restart broadcast reach it.
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"Quorril", WS_POPUP, 0, 0, 0, 0,
                            nullptr, nullptr, wc.hInstance, this);
    // The system picks this number at run time, so proc() compares it with a field instead of a
    // constant.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  }
  ~Loop() {
    // DestroyWindow works only on the thread that created the window, so the last owner should let
    // go of the loop there.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }

  HWND hwnd() const { return hwnd_; }
  bool on_loop_thread() const { return GetCurrentThreadId() == thread_; }

  // Callable from any thread. The work travels in the queue and the message only wakes the loop,
  // so the work is queued before the message is posted. Once run() has ended, new work is refused,
  // since nothing would run it.
  Result<void> post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return Error("the event loop has ended");
      queue_.push_back(std::move(work));
    }
    if (!PostMessageW(hwnd_, kRunPosted, 0, 0))
      return last_error("Failed to post to the event loop");
    return {};
  }

  void request_exit(int code, bool restart) {
    {
      std::lock_guard lock(mutex_);
      // The first request wins: after request_exit(3, false), a later request_exit(0, true)
      // changes neither the code nor the restart flag.
      if (exit_code_) return;
      exit_code_ = code;
      restart_ = restart;
    }
    // PostQuitMessage acts on the calling thread's own queue, so a request from another thread
    // goes through the window, whose procedure then quits on the loop's thread.
    PostMessageW(hwnd_, kEndLoop, 0, 0);
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  bool restart() const {
    std::lock_guard lock(mutex_);
    return restart_;
  }

  // Handles messages until an exit is requested.
  int run() {
    // An exit may have been requested before the loop starts, for instance during setup; then no
    // message is handled at all.
    if (!exit_code()) {
      MSG m;
      // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the loop. The null
      // window takes in messages for every window of this thread.
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
    // Declared outside the lock so that work never run is destroyed after the mutex is released. A
    // destructor that calls post() then gets an error instead of deadlocking.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(queue_);
    }
    // The 0 serves a loop that ended without a request, such as on a WM_QUIT posted by other code
    // on this thread.
    return exit_code().value_or(0);
  }

  // The tray's hooks: its notifications, and the taskbar starting again.
  std::function<void(LPARAM)> on_tray;
  std::function<void()> on_taskbar_created;

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // WM_NCCREATE carries the `this` given to CreateWindowExW. Storing it in the window lets this
    // static procedure find its Loop for later messages; the message still goes on to
    // DefWindowProcW, whose answer lets creation continue.
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(
          hwnd, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Loop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages arrive before WM_NCCREATE, when no Loop is stored yet.
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == kRunPosted) {
      self->run_posted();
      return 0;
    }
    if (msg == kEndLoop) {
      PostQuitMessage(self->exit_code().value_or(0));
      return 0;
    }
    if (msg == kTrayEvent) {
      if (self->on_tray) self->on_tray(lp);
      return 0;
    }
    // A failed registration leaves 0, which is also WM_NULL, a message the tray posts to this
    // window; the second test keeps the two apart.
    if (msg == self->taskbar_created_ && self->taskbar_created_ != 0) {
      if (self->on_taskbar_created) self->on_taskbar_created();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // Runs the work posted so far, in order.
  void run_posted() {
    // One message empties the whole queue: if three pieces of work were posted, the first
    // kRunPosted runs all three and the other two find nothing. Each piece runs with the mutex
    // released, so it may itself post work or request an exit.
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  DWORD thread_;
  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  // Guards the queue, the ended flag, the exit code and the restart flag. The thread, window and
  // taskbar message are set in the constructor and read without it.
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  // Never goes back to false, so a loop that has ended takes no more work.
  bool ended_ = false;
  std::optional<int> exit_code_;
  bool restart_ = false;
};

class LoopMainThread final : public MainThread {
 public:
  explicit LoopMainThread(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  Result<void> post(std::function<void()> work) override { return loop_->post(std::move(work)); }
  bool is_main_thread() const override { return loop_->on_loop_thread(); }

 private:
  std::shared_ptr<Loop> loop_;
};

class LoopControl final : public AppControl {
 public:
  explicit LoopControl(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  void request_exit(int code) override { loop_->request_exit(code, false); }
  // The exit code is 0, as for an ordinary exit, so only restart_requested() tells the two apart.
  void request_restart() override { loop_->request_exit(0, true); }
  std::optional<int> exit_requested() const override { return loop_->exit_code(); }
  bool restart_requested() const override { return loop_->restart(); }

 private:
  std::shared_ptr<Loop> loop_;
};

class LoopDesktop final : public Desktop {
 public:
  explicit LoopDesktop(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  void set_invoke_handler(std::function<bool(InvokeRequest, Responder)> handler) override {
    invoke_ = std::move(handler);
  }
  void set_window_event_handler(
      std::function<bool(const std::string&, WindowEvent)> handler) override {
    window_events_ = std::move(handler);
  }
  Result<int> run(const DesktopConfig& config, std::function<Result<void>()> setup) override {
    // Setup runs before the loop handles its first message, so work it posts waits in the queue
    // until then. If setup fails, its error is returned and the loop does not start.
    if (setup) {
      if (auto r = setup(); !r) return std::move(r).error();
    }
    return loop_->run();
  }

 private:
  std::shared_ptr<Loop> loop_;
  std::function<bool(InvokeRequest, Responder)> invoke_;
  std::function<bool(const std::string&, WindowEvent)> window_events_;
};

// Windows as records: see the top of this file.
class RecordedWindows final : public WindowService {
 public:
  bool exists(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) > 0;
  }
  Result<bool> is_focused(std::string_view label) const override {
    // No record can hold the focus, but an unknown label is still an error rather than false.
    return with(label, [](Record&) -> Result<bool> { return false; });
  }
  Result<void> create(const WindowConfig& config) override {
    std::lock_guard lock(mutex_);
    if (windows_.count(config.label) > 0) return Error("a window with this label already exists");
    Record r;
    r.visible = config.visible;
    r.size = {config.width, config.height};
    windows_[config.label] = r;
    return {};
  }
  Result<void> show(std::string_view label) override {
    return set(label, [](Record& r) { r.visible = true; });
  }
  Result<void> hide(std::string_view label) override {
    return set(label, [](Record& r) { r.visible = false; });
  }
  Result<void> unminimize(std::string_view label) override {
    // The empty change keeps the label check: a known window succeeds with nothing done, an
    // unknown one gives "window not found".
    return set(label, [](Record&) {});
  }
  Result<void> set_focus(std::string_view label) override {
    return set(label, [](Record&) {});
  }
  Result<void> set_always_on_top(std::string_view label, bool) override {
    return set(label, [](Record&) {});
  }
  Result<void> set_position(std::string_view label, Point position) override {
    return set(label, [&](Record& r) { r.position = position; });
  }
  Result<void> set_size(std::string_view label, uint32_t width, uint32_t height) override {
    return set(label, [&](Record& r) { r.size = {width, height}; });
  }
  Result<void> set_ignore_cursor_events(std::string_view label, bool) override {
    return set(label, [](Record&) {});
  }
  Result<bool> is_visible(std::string_view label) const override {
    return with(label, [](Record& r) -> Result<bool> { return r.visible; });
  }
  Result<Point> client_origin(std::string_view label) const override {
    // A record has no frame, so the position last set is also the origin of its client area.
    return with(label, [](Record& r) -> Result<Point> { return r.position; });
  }
  Result<bool> shows_transparency(std::string_view label) const override {
    return with(label, [](Record&) -> Result<bool> { return false; });
  }

 private:
  // create() takes only visibility and size from the configuration; the position stays at its
  // default until set_position().
  struct Record {
    bool visible = false;
    Point position;
    std::pair<uint32_t, uint32_t> size;
  };
  template <typename F>
  auto with(std::string_view label, F f) const -> decltype(f(std::declval<Record&>())) {
    // `f` runs with the mutex held, so it must not call back into this service, and it must return
    // values, not references into the record.
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window not found");
    return f(it->second);
  }
  template <typename F>
  Result<void> set(std::string_view label, F f) {
    return with(label, [&](Record& r) -> Result<void> {
      f(r);
      return {};
    });
  }
  mutable std::mutex mutex_;
  // Mutable so that the const queries and the setters can share with(), which hands out a
  // non-const record.
  mutable std::map<std::string, Record> windows_;
};

// The notification-area icon. Its state lives on the main thread; calls
// from other threads are carried there and waited for.
class NotifyTray final : public Tray {
 public:
  NotifyTray(std::shared_ptr<Loop> loop, std::shared_ptr<MainThread> main)
      : loop_(std::move(loop)), main_(std::move(main)) {}
  ~NotifyTray() override {
    // Both hooks capture `this`, and the loop may outlive the tray through its other owners, so
    // they are cleared before anything else goes.
    loop_->on_tray = nullptr;
    loop_->on_taskbar_created = nullptr;
    if (added_) {
      NOTIFYICONDATAW nid = base();
      Shell_NotifyIconW(NIM_DELETE, &nid);
    }
    if (menu_ != nullptr) DestroyMenu(menu_);
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  Result<void> create(TrayConfig config) override {
    return on_main([&]() -> Result<void> {
      // A menu that is not null marks the tray as created; set_icon() and set_item_label() make
      // the same test.
      if (menu_ != nullptr) return Error("the tray exists already");
      // Decoding comes before the menu is made, so an unreadable image leaves the tray uncreated
      // and create() can be called again.
      auto icon = icon_from_png(config.icon.png);
      if (!icon) return std::move(icon).error();
      icon_ = *icon;
      menu_ = CreatePopupMenu();
      for (size_t i = 0; i < config.items.size(); ++i) {
        // Commands count from 1 because TrackPopupMenu returns 0 when nothing is chosen: items 0,
        // 1 and 2 become commands 1, 2 and 3.
        AppendMenuW(menu_, MF_STRING, i + 1, windows::to_wide(config.items[i].label).c_str());
      }
      // Comes before add(), which takes the tooltip from `config_`.
      config_ = std::move(config);
      loop_->on_tray = [this](LPARAM event) { handle(event); };
      loop_->on_taskbar_created = [this] {
        // A restarted taskbar has lost its icons, so the old one no longer counts as added. If
        // adding it again fails, the flag stays false until the next restart broadcast.
        added_ = false;
        [[maybe_unused]] auto again = add();
      };
      return add();
    });
  }

  Result<void> set_icon(const TrayIcon& icon) override {
    return on_main([&]() -> Result<void> {
      if (menu_ == nullptr) return Error("no tray icon");
      // The new image is decoded before the old icon is destroyed, so a bad image leaves the
      // present icon in use.
      auto decoded = icon_from_png(icon.png);
      if (!decoded) return std::move(decoded).error();
      if (icon_ != nullptr) DestroyIcon(icon_);
      icon_ = *decoded;
      NOTIFYICONDATAW nid = base();
      nid.uFlags = NIF_ICON;
      nid.hIcon = icon_;
      // While the icon is not on the taskbar there is nothing to modify; `icon_` is kept and the
      // next add() shows it.
      if (added_ && !Shell_NotifyIconW(NIM_MODIFY, &nid))
        return Error("Failed to change the tray icon");
      return {};
    });
  }

  Result<void> set_item_label(std::string_view id, std::string_view label) override {
    return on_main([&]() -> Result<void> {
      if (menu_ == nullptr) return Error("no tray icon");
      for (size_t i = 0; i < config_.items.size(); ++i) {
        if (config_.items[i].id != id) continue;
        config_.items[i].label = std::string(label);
        // The menu was filled in the order of the items, so index i is found by its command, i +
        // 1.
        if (!ModifyMenuW(menu_, static_cast<UINT>(i + 1), MF_BYCOMMAND | MF_STRING, i + 1,
                         windows::to_wide(label).c_str())) {
          return last_error("Failed to change the menu item");
        }
        return {};
      }
      return Error("no menu item with this id");
    });
  }

  // The icon's mouse events: the left button's release is a click, the
  // right button's opens the menu at the cursor.
  void handle(LPARAM event) {
    // No NIM_SETVERSION is sent for this icon, so the shell passes the bare mouse message in
    // lParam and it can be compared whole.
    if (event == WM_LBUTTONUP) {
      if (config_.on_left_click) config_.on_left_click();
    } else if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) {
      POINT p{};
      GetCursorPos(&p);
      // The menu closes when the user clicks elsewhere only while our
      // window is in the foreground.
      SetForegroundWindow(loop_->hwnd());
      // TPM_RETURNCMD makes the call wait until the menu closes and return the chosen command
      // instead of sending WM_COMMAND. Its own message loop runs meanwhile, so posted work still
      // gets done while the menu is open.
      const UINT chosen =
          static_cast<UINT>(TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                           p.x, p.y, 0, loop_->hwnd(), nullptr));
      // A harmless message that makes the system switch back to this window after the menu;
      // without it the next menu may close as soon as it opens.
      PostMessageW(loop_->hwnd(), WM_NULL, 0, 0);
      choose(chosen);
    }
  }

  // The menu item of command `command` (its place in the menu, from 1).
  void choose(UINT command) {
    // 0 means the menu was dismissed. With three items, command 3 picks items[2] and command 4 is
    // ignored.
    if (command == 0 || command > config_.items.size()) return;
    if (config_.on_menu) config_.on_menu(config_.items[command - 1].id);
  }

 private:
  // The shell knows an icon by its window and number together, so adding, changing and deleting
  // all start from this same pair.
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = loop_->hwnd();
    nid.uID = kTrayIconId;
    return nid;
  }

  Result<void> add() {
    NOTIFYICONDATAW nid = base();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayEvent;
    nid.hIcon = icon_;
    std::wstring tip = windows::to_wide(config_.tooltip);
    // copy() writes no terminator; the structure starts zeroed, and keeping the last unit free
    // leaves a zero after even the longest tip.
    tip.copy(nid.szTip, std::min<size_t>(tip.size(), std::size(nid.szTip) - 1));
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return Error("Failed to add the tray icon");
    added_ = true;
    return {};
  }

  // The callers' lambdas capture arguments and locals by reference, which holds only because this
  // does not return before the work is done.
  Result<void> on_main(const std::function<Result<void>()>& work) {
    return run_and_wait<void>(*main_, work);
  }

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<MainThread> main_;
  TrayConfig config_;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  bool added_ = false;
};

bool starts_with_scheme(const std::string& url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// Opens `target` itself or, when `file` is given, runs `file` with `params`; `target` then serves
// only the error text.
Result<void> shell_open(const std::wstring& target, const wchar_t* params = nullptr,
                        const wchar_t* file = nullptr) {
  auto r =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file ? file : target.c_str(),
                                              file ? params : nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success; lower ones are error codes, despite the
  // handle type.
  if (r <= 32)
    return Error("Failed to open " + windows::to_utf8(target) + " (error " + std::to_string(r) +
                 ")");
  return {};
}

class ShellOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    // The shell would also open files, programs and any registered protocol, so only these three
    // prefixes get through; a plain path or a "file:" link is refused.
    if (!starts_with_scheme(url, "http://") && !starts_with_scheme(url, "https://") &&
        !starts_with_scheme(url, "mailto:")) {
      return Error("Only http, https and mailto links can be opened");
    }
    return shell_open(windows::to_wide(url));
  }
  Result<void> open_path(const std::string& path) override {
    std::filesystem::path p(windows::to_wide(path));
    // A relative path would depend on the process's current directory.
    if (!p.is_absolute()) return Error("The path must be absolute");
    return shell_open(p.wstring());
  }
  Result<void> reveal_item_in_dir(const std::string& path) override {
    std::filesystem::path p(windows::to_wide(path));
    if (!p.is_absolute()) return Error("The path must be absolute");
    // The quotes keep a path with spaces in one piece: C:\My Files\a.txt becomes /select,"C:\My
    // Files\a.txt".
    std::wstring params = L"/select,\"" + p.wstring() + L"\"";
    return shell_open(p.wstring(), params.c_str(), L"explorer.exe");
  }
};

}  // namespace

ShellServices make_win32_shell() {
  // One loop is shared by the main-thread, desktop, tray and control services, so an exit
  // requested through `control` ends the run() of `desktop`.
  auto loop = std::make_shared<Loop>();
  ShellServices s;
  s.main_thread = std::make_shared<LoopMainThread>(loop);
  s.desktop = std::make_shared<LoopDesktop>(loop);
  s.windows = std::make_shared<RecordedWindows>();
  s.screen = make_win32_screen();
  // The tray copies `s.main_thread`, which must therefore be set before this line.
  s.tray = std::make_shared<NotifyTray>(loop, s.main_thread);
  s.dialogs = make_win32_dialogs();
  s.control = std::make_shared<LoopControl>(loop);
  s.opener = std::make_shared<ShellOpener>();
  s.emitter = std::make_shared<NullEmitter>();
  return s;
}

}  // namespace quorril::platform::win32
