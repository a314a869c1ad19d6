// The Win32 desktop services under Wine on a private X display (started by
// tests/windows/with-xvfb): key state while xdotool holds keys, SendInput
// arriving in an edit control of our own window, the clipboard shared with X
// programs, monitors, the pointer and message dialogs.
#include <windows.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"
#include "unix_command.h"

namespace quorril::platform::win32 {
namespace {
using test::run_unix;

// Handles this thread's messages until `done` holds or `timeout_ms` passes.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  // Messages are drained before each look at the condition, so a condition fed by window messages
  // sees everything that has arrived. Callers that pass a condition that is always false use this
  // as a pause during which the windows still answer; a plain Sleep would leave their messages
  // waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    // Tested ahead of the deadline, so a condition that comes true in the last round still counts
    // as success. Even with a timeout of 0 it is tried once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Wakes on new input or after 20 ms. The time limit is needed because some conditions, such as
    // a key state or the clipboard's text, may change without any message for this thread.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// A top-level window with a multi-line edit control filling it, focused on
// the X display as a user would click into it. It counts the clicks and
// wheel turns it receives.
class TargetWindow {
 public:
  explicit TargetWindow(const wchar_t* title) : title_(title) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &TargetWindow::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorrilTestTarget";
    // A second window in the same process finds the class already registered and this call fails.
    // The result is not looked at, since the earlier registration names the same procedure and
    // serves the new window too.
    RegisterClassW(&wc);
    // The last argument carries this object to WM_NCCREATE. Messages arrive while the call is
    // still running, so edit_ is set by WM_CREATE before hwnd_ gets its value here.
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400,
                            300, nullptr, nullptr, wc.hInstance, this);
    // Time for the window to appear on the X display before xdotool searches for it by title.
    pump_until([] { return false; }, 300);
    focus();
  }
  // Destroys the edit control along with its parent. It must run on the thread that created the
  // window, which holds as the tests keep the object on their own stack.
  ~TargetWindow() { DestroyWindow(hwnd_); }

  // Gives the window the X input focus, and the edit control the window's.
  void focus() {
    // The title goes between single quotes in a shell command and is a search pattern for xdotool,
    // so it must hold no quote or pattern characters. Each test takes a title of its own.
    const std::string name = windows::to_utf8(title_);
    run_unix("xdotool search --sync --name '" + name + "' windowfocus --sync");
    // The X focus and the Windows foreground window change at different moments. The edit control
    // gets the keyboard focus after both agree, or after three seconds without agreement.
    pump_until([&] { return GetForegroundWindow() == hwnd_; }, 3000);
    SetFocus(edit_);
  }

  std::wstring text() const {
    // One character more than the reported length, for the terminator that GetWindowTextW writes.
    // It returns the count without it, so "Ab" takes a buffer of 3 and is then cut to 2. The first
    // length may also be an overestimate, which the resize corrects.
    std::wstring out(static_cast<size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
    out.resize(
        static_cast<size_t>(GetWindowTextW(edit_, out.data(), static_cast<int>(out.size()))));
    return out;
  }
  void clear() { SetWindowTextW(edit_, L""); }
  HWND hwnd() const { return hwnd_; }
  HWND edit() const { return edit_; }
  // The four counters change inside the window procedure, which runs while this thread handles
  // messages, so a test must pump before it reads them and needs no lock.
  int clicks = 0;
  int right_clicks = 0;
  // The sum of the signed deltas, not the number of messages: two notches towards the user give
  // -240 whether they come as one message or two.
  int wheel = 0;
  int menu_keys = 0;  // the menu asked for from the keyboard (Alt alone)

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Null until WM_NCCREATE has stored the object. A top-level window gets WM_GETMINMAXINFO
    // before that, hence the null checks in the cases below.
    auto* self = reinterpret_cast<TargetWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_NCCREATE:
        SetWindowLongPtrW(
            hwnd, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
        // Goes on to DefWindowProcW, whose answer lets the creation continue; returning 0 here
        // would make CreateWindowExW fail.
        break;
      case WM_CREATE:
        // The control is 150 pixels high in a window of 300, so the lower part stays bare. Clicks
        // there reach this procedure instead of the control, which the pointer test depends on.
        reinterpret_cast<TargetWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))->edit_ =
            CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN,
                            0, 0, 400, 150, hwnd, nullptr, GetModuleHandleW(nullptr), nullptr);
        return 0;
      case WM_LBUTTONDOWN:
        if (self) ++self->clicks;
        return 0;
      case WM_RBUTTONDOWN:
        if (self) ++self->right_clicks;
        return 0;
      case WM_MOUSEWHEEL:
        if (self) self->wheel += GET_WHEEL_DELTA_WPARAM(wp);
        return 0;
      // Windows uses the low four bits of the command itself, so they are masked off before the
      // comparison. Other system commands keep their default handling.
      case WM_SYSCOMMAND:
        // Counted, and kept from opening the menu's modal loop.
        if ((wp & 0xFFF0) == SC_KEYMENU) {
          if (self) ++self->menu_keys;
          return 0;
        }
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  std::wstring title_;
  HWND hwnd_ = nullptr;
  HWND edit_ = nullptr;
};

// Each test here needs an X display. Skipping in SetUp keeps the test body from running at all, so
// a plain run without a display reports skips instead of failures.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no buffer the call returns the size the value needs, terminator included; 0 therefore
    // means that the variable is not set.
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) {
      GTEST_SKIP() << "no display (run through tests/windows/with-xvfb)";
    }
  }
};

TEST_F(Desktop, KeyStateFollowsKeysHeldOnTheDisplay) {
  TargetWindow window(L"quorril key state");
  // Takes the key reader alone out of the result; the chord grab is dropped at the end of this
  // statement and no chord is reserved in this test.
  auto keys = make_hooked_keys().keyboard;
  ASSERT_EQ(run_unix("xdotool keydown ctrl keydown space").status, 0);
  const bool down =
      pump_until([&] { return keys->is_key_down(vk::kControl) && keys->is_key_down(vk::kSpace); });
  // Read while the keys are still held and judged further down, after the keys have been released
  // on the display. A check made after the release would find both sides up.
  const bool left = keys->is_key_down(vk::kLControl), right = keys->is_key_down(vk::kRControl);
  const bool shift = keys->is_key_down(vk::kShift);
  ASSERT_EQ(run_unix("xdotool keyup space keyup ctrl").status, 0);
  EXPECT_TRUE(down) << "Ctrl+Space held on the display reads as down";
  EXPECT_TRUE(left) << "the side-specific code of the held side";
  EXPECT_FALSE(right);
  EXPECT_FALSE(shift);
  // Both codes have to read as up at the same moment; the releases reach this program some time
  // after xdotool has returned.
  EXPECT_TRUE(pump_until([&] {
    return !keys->is_key_down(vk::kControl) && !keys->is_key_down(vk::kSpace);
  })) << "released keys read as up";

  // Wine marks both sides down while a right-hand modifier is held, so only
  // the right side's own code and the generic one are checked here.
  ASSERT_EQ(run_unix("xdotool keydown Shift_R").status, 0);
  EXPECT_TRUE(pump_until([&] { return keys->is_key_down(vk::kRShift); }));
  EXPECT_TRUE(keys->is_key_down(vk::kShift)) << "the generic code follows either side";
  ASSERT_EQ(run_unix("xdotool keyup Shift_R").status, 0);
  EXPECT_TRUE(pump_until([&] { return !keys->is_key_down(vk::kShift); }));

  ASSERT_EQ(run_unix("xdotool mousemove 100 200 mousedown 1").status, 0);
  EXPECT_TRUE(pump_until([&] { return keys->is_key_down(vk::kLButton); })) << "mouse buttons too";
  ASSERT_EQ(run_unix("xdotool mouseup 1").status, 0);
  EXPECT_TRUE(pump_until([&] { return !keys->is_key_down(vk::kLButton); }));

  // Codes at and past the edges of the virtual-key range: 0 names no key, 255 is the last value
  // that fits a byte, and 0xFFFF lies far outside a table of 256 keys. They must answer false
  // instead of failing.
  for (uint16_t code : {uint16_t{0}, uint16_t{255}, uint16_t{0xFFFF}}) {
    EXPECT_FALSE(keys->is_key_down(code)) << "code " << code << " is never down";
  }
}

// Ctrl+Space held as a person does, with the auto-repeats of the X server:
// while the chord is reserved, the window gets none of its Space presses,
// yet the key state reads Space as held. Other keys, this program's own
// input and chords no longer reserved reach the window.
TEST_F(Desktop, AReservedChordsKeyIsKeptFromTheWindowYetReadsAsHeld) {
  TargetWindow window(L"quorril reserved chords");
  auto hooked = make_hooked_keys();
  // Virtual-key codes in decimal: 17 is Ctrl, 32 is Space, 65 and 66 are A and B. The bare Ctrl
  // and the chord of two ordinary keys cannot be reserved, yet their presence must neither fail
  // the call nor stop Ctrl+Space from being reserved.
  ASSERT_TRUE(hooked.grab->set_grabbed_chords({{17, 32}, {17}, {17, 65, 66}}).ok());
  ASSERT_EQ(run_unix("xdotool keydown ctrl").status, 0);
  // A pause so that Ctrl is known to be held when Space arrives. The chord is recognised by the
  // modifiers held at the moment of its key's press.
  pump_until([] { return false; }, 120);
  ASSERT_EQ(run_unix("xdotool keydown space").status, 0);
  const bool held = pump_until([&] { return hooked.keyboard->is_key_down(vk::kSpace); });
  // Taken while Space is physically down, since the same question must be answered with no after
  // the release.
  const bool reserved_down = hooked.grab->reserved_key_down();
  pump_until([] { return false; }, 800);  // long enough for the repeats
  ASSERT_EQ(run_unix("xdotool keyup space").status, 0);
  // Keeps the two releases apart, so that Space goes up while Ctrl is still held.
  pump_until([] { return false; }, 60);
  ASSERT_EQ(run_unix("xdotool keyup ctrl").status, 0);
  EXPECT_TRUE(held) << "the swallowed Space reads as down";
  EXPECT_TRUE(reserved_down);
  EXPECT_TRUE(pump_until([&] { return !hooked.keyboard->is_key_down(vk::kSpace); }));
  EXPECT_FALSE(hooked.grab->reserved_key_down());
  EXPECT_FALSE(hooked.keyboard->is_key_down(vk::kControl)) << "Ctrl's release passed";

  // Space alone, and this program's own Ctrl+Space, reach the window.
  ASSERT_EQ(run_unix("xdotool key space").status, 0);
  // The injector is a temporary that is gone after this line; the session goes on working without
  // it.
  auto session = std::move(make_send_input_injector()->open_session().value());
  ASSERT_TRUE(session->key(keys::kControl, KeyDirection::Press).ok());
  ASSERT_TRUE(session->key(keys::kSpace, KeyDirection::Click).ok());
  ASSERT_TRUE(session->key(keys::kControl, KeyDirection::Release).ok());
  // One space comes from Space alone and one from the injected Ctrl+Space. The exact count also
  // shows that the long hold above, with its repeats, left nothing in the control.
  EXPECT_TRUE(pump_until([&] { return window.text() == L"  "; }))
      << "\"" << windows::to_utf8(window.text()) << "\"";

  // Rebound to Shift+Space: Ctrl+Space types again, Shift+Space does not.
  ASSERT_TRUE(hooked.grab->set_grabbed_chords({{16, 32}}).ok());
  // Ctrl+Space adds a third space, Shift+Space adds nothing, and the letter comes last. Once the
  // "a" is in the control, a Shift+Space that had slipped through would already stand before it.
  ASSERT_EQ(run_unix("xdotool key ctrl+space key shift+space key a").status, 0);
  EXPECT_TRUE(pump_until([&] { return window.text() == L"   a"; }))
      << "\"" << windows::to_utf8(window.text()) << "\"";

  // Nothing reserved: the hook is gone and Shift+Space types.
  ASSERT_TRUE(hooked.grab->set_grabbed_chords({}).ok());
  ASSERT_EQ(run_unix("xdotool key shift+space").status, 0);
  EXPECT_TRUE(pump_until([&] { return window.text() == L"   a "; }))
      << "\"" << windows::to_utf8(window.text()) << "\"";
}

// Alt pressed and released alone opens the window's menu. Alt+Space
// reserved and held: its Space is swallowed, yet Alt's release opens
// nothing, since the hook's mask key came between.
TEST_F(Desktop, ReleasingAChordsAltAfterItsSwallowedKeyOpensNoMenu) {
  TargetWindow window(L"quorril chord menu");
  ASSERT_EQ(run_unix("xdotool key alt").status, 0);
  // Shows first that the counter notices a lone Alt, while no hook is installed. Without this the
  // unchanged count at the end would prove nothing.
  ASSERT_TRUE(pump_until([&] { return window.menu_keys == 1; })) << "Alt alone asks for the menu";

  auto hooked = make_hooked_keys();
  // 18 is Alt and 32 is Space.
  ASSERT_TRUE(hooked.grab->set_grabbed_chords({{18, 32}}).ok());
  ASSERT_EQ(run_unix("xdotool keydown alt").status, 0);
  pump_until([] { return false; }, 120);
  ASSERT_EQ(run_unix("xdotool keydown space").status, 0);
  const bool held = pump_until([&] { return hooked.keyboard->is_key_down(vk::kSpace); });
  pump_until([] { return false; }, 300);
  ASSERT_EQ(run_unix("xdotool keyup space").status, 0);
  pump_until([] { return false; }, 60);
  ASSERT_EQ(run_unix("xdotool keyup alt").status, 0);
  // That something does not happen cannot be waited for, so the window gets half a second in which
  // a menu request would show up.
  pump_until([] { return false; }, 500);
  EXPECT_TRUE(held);
  // Still the one request from the lone Alt at the start.
  EXPECT_EQ(window.menu_keys, 1) << "the chord's Alt asked for the menu";
  EXPECT_EQ(window.text(), L"");
}

TEST_F(Desktop, TypedTextArrivesInTheFocusedEditControl) {
  TargetWindow window(L"quorril typing");
  auto injector = make_send_input_injector();
  auto session = injector->open_session();
  ASSERT_TRUE(session.ok()) << session.error().full();
  // Both a bare \n and a \r\n in the typed text become one \r\n in the control, not two breaks,
  // and the tab arrives as a character. The emoji lies outside the first 65536 code points and
  // takes two UTF-16 units, which have to arrive as a pair.
  const std::wstring expected = L"Grüße, 模型 😀\r\nzwei\tdrei\r\nvier";
  ASSERT_TRUE((*session)->text("Grüße, 模型 😀\nzwei\tdrei\r\nvier").ok());
  EXPECT_TRUE(pump_until([&] { return window.text() == expected; }))
      << windows::to_utf8(window.text());

  // Invalid UTF-8 types nothing.
  window.clear();
  // The byte C3 opens a two-byte sequence that never ends. It follows "o" at 0 and "k" at 1, hence
  // byte 2 in the message. The valid "ok" before it must not be typed either, so the text has to
  // be checked as a whole before the first key goes out.
  auto bad = (*session)->text("ok\xC3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to type the text: invalid UTF-8 at byte 2");
  // Leaves time for stray characters to arrive; an immediate look could miss them.
  pump_until([] { return false; }, 300);
  EXPECT_EQ(window.text(), L"");
}

TEST_F(Desktop, ChordsPressAndReleaseKeysAndASessionReleasesWhatItHolds) {
  TargetWindow window(L"quorril chords");
  auto injector = make_send_input_injector();
  auto keys = make_hooked_keys().keyboard;
  {
    // The inner block sets the session's lifetime: its destructor runs at the closing brace,
    // before the last check of this test.
    auto session = std::move(injector->open_session().value());
    ASSERT_TRUE(session->key(keys::kShift, KeyDirection::Press).ok());
    ASSERT_TRUE(session->key(keys::kA, KeyDirection::Click).ok());
    ASSERT_TRUE(session->key(keys::kShift, KeyDirection::Release).ok());
    // Letter codes follow one another, so kA + 1 is B. Shift was released before it, which gives
    // "Ab": a capital from the held Shift and a small letter after it.
    ASSERT_TRUE(session->key(keys::kA + 1, KeyDirection::Click).ok());
    EXPECT_TRUE(pump_until([&] { return window.text() == L"Ab"; }))
        << windows::to_utf8(window.text());

    // Deliberately not released, so that the session still holds a key when it is destroyed.
    ASSERT_TRUE(session->key(keys::kLShift, KeyDirection::Press).ok());
    EXPECT_TRUE(pump_until([&] { return keys->is_key_down(vk::kShift); }));
    // Code 0 stands for no key. The failure is reported to the caller, and the session can still
    // release its Shift afterwards.
    auto unknown = session->key(0, KeyDirection::Click);
    EXPECT_FALSE(unknown.ok());
  }
  EXPECT_TRUE(pump_until([&] { return !keys->is_key_down(vk::kShift); }))
      << "the destroyed session released the Shift it held";
}

TEST_F(Desktop, PointerMovesExactlyAndClicksAndWheelReachTheWindowBeneath) {
  TargetWindow window(L"quorril pointer");
  auto session = std::move(make_send_input_injector()->open_session().value());
  auto screen = make_win32_screen();
  RECT r{};
  GetWindowRect(window.hwnd(), &r);
  // Screen coordinates in the bare strip below the edit control. A window at its requested place
  // and size, 400 by 300 at the origin, gives (123, 260), while the control ends 150 pixels below
  // the top of the client area.
  const PointerPosition target{r.left + 123, r.bottom - 40};
  ASSERT_TRUE(session->move_pointer_to(target).ok());
  // The move may take effect after the call has returned, so the position is asked for until it
  // matches exactly in both coordinates.
  EXPECT_TRUE(pump_until([&] {
    auto p = session->pointer_position();
    return p.ok() && p->x == target.x && p->y == target.y;
  }));
  auto cursor = screen->cursor_position();
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(*cursor, (Point{target.x, target.y}));
  // The X server's pointer is where Windows says.
  auto x = run_unix("xdotool getmouselocation --shell | head -2 | tr '\\n' ' '");
  // The command turns its two line ends into spaces, which explains the space at the end of the
  // expected text.
  EXPECT_EQ(x.out, "X=" + std::to_string(target.x) + " Y=" + std::to_string(target.y) + " ");

  // The clicks carry no position and land where the pointer is, so the move above has to be
  // finished first.
  ASSERT_TRUE(session->click(MouseButton::Left).ok());
  ASSERT_TRUE(session->click(MouseButton::Right).ok());
  EXPECT_TRUE(pump_until([&] { return window.clicks == 1 && window.right_clicks == 1; }))
      << window.clicks << " " << window.right_clicks;
  // A notch is 120, so this is two notches towards the user; the sign has to survive the way
  // through the system.
  ASSERT_TRUE(session->wheel(-240).ok());
  EXPECT_TRUE(pump_until([&] { return window.wheel == -240; })) << window.wheel;
}

TEST_F(Desktop, ClipboardTextIsSharedWithXPrograms) {
  auto clip = make_win32_clipboard();
  ASSERT_TRUE(clip->set_text("Grüße aus Wine 模型").ok());
  // Read by a separate program through the X selection, so a text that merely stayed inside this
  // process would not pass.
  EXPECT_EQ(run_unix("xclip -selection clipboard -o").out, "Grüße aus Wine 模型");
  auto back = clip->get_text();
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, "Grüße aus Wine 模型");

  // Text an X program owns, with the Windows line ends Windows programs get.
  ASSERT_EQ(run_unix("printf 'från X\\nrad två' | xclip -selection clipboard -i").status, 0);
  std::string from_x;
  // News of the new owner reaches this process with a delay, and until then the clipboard may
  // still give the earlier text. A failed read counts as empty and is tried again.
  pump_until([&] {
    auto t = clip->get_text();
    from_x = t.ok() ? *t : "";
    return from_x == "från X\r\nrad två";
  });
  EXPECT_EQ(from_x, "från X\r\nrad två");

  ASSERT_TRUE(clip->set_text("").ok());
  auto empty = clip->get_text();
  // Empty text has to be told apart from a clipboard without text, which is an error, as the image
  // test shows.
  ASSERT_TRUE(empty.ok()) << "an empty text is a text: " << empty.error().full();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(clip->get_image().ok()) << "no image while it holds text";
}

TEST_F(Desktop, ClipboardImageRoundTripsWithAlphaAndOrientation) {
  auto clip = make_win32_clipboard();
  // 3 x 2: the top row red, green, blue; the bottom row half-transparent grey.
  ClipboardImage image{3, 2, {255, 0,   0,   255, 0,   255, 0,   255, 0,   0,   255, 255,
                              128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}};
  ASSERT_TRUE(clip->set_image(image).ok());
  auto back = clip->get_image();
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  // Compares all 24 bytes, 3 x 2 pixels of 4. Rows stored upside down would swap the colours with
  // the grey, exchanged channels would turn red into blue, and premultiplied alpha would turn the
  // grey of 128 into about 64.
  EXPECT_EQ(back->rgba, image.rgba);
  EXPECT_FALSE(clip->get_text().ok()) << "no text while it holds an image";

  // An image X programs can paste.
  EXPECT_NE(run_unix("xclip -selection clipboard -o -t TARGETS").out.find("image/"),
            std::string::npos);

  // 2 x 2 pixels need 16 bytes and this has 15. The size must be checked before the old contents
  // are emptied, since the earlier image is expected to be there still.
  ClipboardImage wrong{2, 2, std::vector<uint8_t>(15)};
  EXPECT_FALSE(clip->set_image(wrong).ok());
  EXPECT_TRUE(clip->get_image().ok()) << "a refused image leaves the clipboard as it was";
}

TEST_F(Desktop, MonitorsAreTheDisplaysScreens) {
  auto screen = make_win32_screen();
  auto monitors = screen->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().full();
  auto geometry = run_unix("xdotool getdisplaygeometry");
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& m = monitors->front();
  // xdotool prints width and height with a space between and a line end after them, so the
  // monitor's size is put into the same form.
  EXPECT_EQ(std::to_string(m.width) + " " + std::to_string(m.height) + "\n", geometry.out);
  EXPECT_EQ(m.x, 0);
  EXPECT_EQ(m.y, 0);
  EXPECT_DOUBLE_EQ(m.scale, 1.0);
  ASSERT_TRUE(screen->primary_monitor().has_value());
  EXPECT_EQ(*screen->primary_monitor(), m);
}

// Dismisses the dialog titled `title` with `command` once it is shown.
std::thread dismiss(const std::wstring& title, WPARAM command) {
  // A thread of its own, because the call that shows the dialog blocks the test's thread until the
  // dialog closes. The title is copied, as the thread may outlive the caller's string.
  return std::thread([title, command] {
    // 250 tries 20 ms apart, about five seconds, after which the thread ends without having
    // dismissed anything.
    for (int i = 0; i < 250; ++i) {
      // #32770 is the window class Windows gives its dialog boxes; the title picks out the right
      // one.
      if (HWND w = FindWindowW(L"#32770", title.c_str())) {
        // A command message with a button's identifier has the effect of pressing that button. It
        // is posted so that this thread need not wait for the dialog to handle it.
        PostMessageW(w, WM_COMMAND, command, 0);
        return;
      }
      Sleep(20);
    }
  });
}

TEST_F(Desktop, DialogsReturnWhenDismissed) {
  auto dialogs = make_win32_dialogs();
  auto closer = dismiss(L"Quorril – Fehler", IDOK);
  auto shown = dialogs->message(MessageKind::Error, "Quorril – Fehler", "Die Datei fehlt.");
  closer.join();
  EXPECT_TRUE(shown.ok()) << shown.error().full();

  // Assigning to a thread that has not been joined ends the program, so the join above has to come
  // first.
  closer = dismiss(L"Import a configuration", IDCANCEL);
  auto chosen = dialogs->open_file({"Import a configuration", "", {{"Quorril", {"quorril"}}}});
  closer.join();
  // Cancelling is a success without a value, not an error.
  ASSERT_TRUE(chosen.ok()) << chosen.error().full();
  EXPECT_FALSE(chosen->has_value()) << "cancelled";
}

// A 1 x 1 PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63"
    "\xfc\xcf\xc0\xf0\x1f\x00\x05\x05\x02\x00\x5f\xc8\xf1\xd2\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    70);

TEST_F(Desktop, TheShellRunsPostedWorkOnItsLoopUntilAnExitIsRequested) {
  auto shell = make_win32_shell();
  const DWORD main_thread = GetCurrentThreadId();
  // Appended to by work that runs on the main thread and read there as well, or after the loop has
  // ended, so it needs no lock.
  std::vector<int> order;
  std::thread other;
  // Runs the setup function on this thread, then the loop, and returns once an exit has been
  // requested. The other thread is therefore started from inside the setup and joined after the
  // loop.
  auto code = shell.desktop->run({}, [&]() -> Result<void> {
    EXPECT_TRUE(shell.main_thread->is_main_thread());
    other = std::thread([&] {
      EXPECT_FALSE(shell.main_thread->is_main_thread());
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(shell.main_thread
                        ->post([&, i] {
                          EXPECT_EQ(GetCurrentThreadId(), main_thread);
                          order.push_back(i);
                        })
                        .ok());
      }
      // Blocks the other thread until the main thread has run the function. Posted work runs in
      // order, so the three numbers are in the list by then and the answer is 3; a failure would
      // show as -1.
      auto answer = run_and_wait<int>(
          *shell.main_thread, [&]() -> Result<int> { return static_cast<int>(order.size()); });
      EXPECT_EQ(answer.value_or(-1), 3) << "waited work runs after what was posted before";
      shell.control->request_exit(7);
      shell.control->request_exit(9);  // the first request decides
    });
    return {};
  });
  other.join();
  ASSERT_TRUE(code.ok()) << code.error().full();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(shell.main_thread->post([] {}).ok()) << "the loop has ended";

  auto failing = make_win32_shell();
  // An error from the setup ends run with that same error, without any exit request.
  auto setup_error = failing.desktop->run({}, [] { return Result<void>(Error("no model")); });
  ASSERT_FALSE(setup_error.ok());
  EXPECT_EQ(setup_error.error().message(), "no model");
}

TEST_F(Desktop, TheTrayIconAnswersClicksAndItsMenu) {
  auto shell = make_win32_shell();
  int left_clicks = 0;
  std::vector<std::string> chosen;
  TrayConfig config;
  config.tooltip = "Quorril – bereit";
  config.items = {{"show", "Show"}, {"quit", "Quit"}};
  config.icon.png = kPng;
  config.on_left_click = [&] { ++left_clicks; };
  config.on_menu = [&](const std::string& id) {
    chosen.push_back(id);
    // The menu's exit code is 0, while the fallback below asks for 1, so the final code tells
    // whether the menu was really used.
    if (id == "quit") shell.control->request_exit(0);
  };
  std::thread user;
  auto code = shell.desktop->run({}, [&]() -> Result<void> {
    auto bad = shell.tray->set_icon({"not a png"});
    EXPECT_FALSE(bad.ok()) << "no tray yet";
    // A failure is returned from the setup, which makes run end with it instead of waiting for
    // clicks that cannot come.
    if (auto r = shell.tray->create(config); !r) return r;
    EXPECT_FALSE(shell.tray->create(config).ok()) << "one tray per process";
    // Unlike the refusal before the tray existed, this one is due to the data; the next line shows
    // that a valid image is still accepted afterwards.
    EXPECT_FALSE(shell.tray->set_icon({"not a png"}).ok());
    EXPECT_TRUE(shell.tray->set_icon({kPng}).ok());
    EXPECT_TRUE(shell.tray->set_item_label("quit", "Beenden").ok());
    EXPECT_FALSE(shell.tray->set_item_label("nope", "x").ok());
    // What the notification area sends for the icon: a left click, then a
    // right click whose menu the user answers with the second item.
    user = std::thread([&] {
      HWND owner = FindWindowW(L"QuorrilShellLoop", nullptr);
      // Sent, so this thread goes on after the main thread has handled the left click. The mouse
      // message travels in the last parameter.
      SendMessageW(owner, WM_APP + 3, 1, WM_LBUTTONUP);
      // Posted instead of sent: an open menu runs a loop of its own inside the handler, so a send
      // would not return until the menu had closed, and nobody would be left to answer it.
      PostMessageW(owner, WM_APP + 3, 1, WM_RBUTTONUP);
      for (int i = 0; i < 250; ++i) {
        // #32768 is the window class of popup menus. The menu must also be visible before it is
        // sent keys.
        if (HWND menu = FindWindowW(L"#32768", nullptr); menu && IsWindowVisible(menu)) {
          // A fresh menu has nothing selected: the first Down marks "Show", the second "Quit", and
          // Return chooses it.
          PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
          PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
          PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
          return;
        }
        Sleep(20);
      }
      // Without this request the loop would go on for ever when no menu appears, and the test
      // would hang instead of failing.
      shell.control->request_exit(1);  // no menu came up
    });
    return {};
  });
  user.join();
  ASSERT_TRUE(code.ok()) << code.error().full();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(left_clicks, 1);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

TEST_F(Desktop, WindowsWithoutPagesKeepTheirState) {
  auto shell = make_win32_shell();
  // The shell's run is never called in this test; windows can be created, shown, hidden and moved
  // without it.
  ASSERT_TRUE(shell.windows->create({"main", "Quorril", "index.html"}).ok());
  // A label names one window, so using it again is refused and the first window stays.
  EXPECT_FALSE(shell.windows->create({"main", "Quorril", "index.html"}).ok());
  EXPECT_TRUE(shell.windows->exists("main"));
  ASSERT_TRUE(shell.windows->hide("main").ok());
  EXPECT_FALSE(*shell.windows->is_visible("main"));
  ASSERT_TRUE(shell.windows->show("main").ok());
  EXPECT_TRUE(*shell.windows->is_visible("main"));
  ASSERT_TRUE(shell.windows->set_position("main", {40, 50}).ok());
  // The position that is set is that of the client area, with no offset for a frame or title bar.
  EXPECT_EQ(*shell.windows->client_origin("main"), (Point{40, 50}));
  auto missing = shell.windows->show("recording_overlay");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "window not found");
  // A file: address is refused as a URL, and on the next line a path that is not absolute is
  // refused too.
  EXPECT_FALSE(shell.opener->open_url("file:///C:/Windows/win.ini").ok());
  EXPECT_FALSE(shell.opener->open_path("relative\\path").ok());
}

TEST_F(Desktop, TheEndOfTheSessionIsATerminationRequest) {
  auto requests = make_termination_requests();
  std::atomic<int> seen{0};
  ASSERT_TRUE(requests->watch([&] { ++seen; }).ok());
  // The refusal lasts while the first service is watching; the second one is a temporary and
  // leaves the first in place.
  EXPECT_FALSE(make_termination_requests()->watch([] {}).ok()) << "one watcher per process";
  HWND listener = FindWindowW(L"QuorrilSessionEnd", nullptr);
  ASSERT_NE(listener, nullptr);
  // TRUE lets the session end. The question alone is no request yet, as Windows may still cancel
  // after asking.
  EXPECT_EQ(SendMessageW(listener, WM_QUERYENDSESSION, 0, 0), TRUE);
  // Windows sends this message after the question in either case; its first parameter tells
  // whether the session really ends.
  SendMessageW(listener, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(seen.load(), 0) << "a cancelled end of session is no request";
  SendMessageW(listener, WM_ENDSESSION, TRUE, 0);
  SendMessageW(listener, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // Both messages with TRUE count, with or without the logoff flag, and they are not merged into
  // one. No waiting is needed, since SendMessageW returns after the listener has handled the
  // message.
  EXPECT_EQ(seen.load(), 2);
  requests.reset();
  EXPECT_EQ(FindWindowW(L"QuorrilSessionEnd", nullptr), nullptr) << "stopped with the service";
}

}  // namespace
}  // namespace quorril::platform::win32
