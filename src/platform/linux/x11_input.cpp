// Simulated keys through the XTest extension.
//
// Virtual-key codes are mapped to X keysyms and then to the display's key
// codes. Typing looks each character up in the current keyboard mapping
// (pressing Shift for the second level) and binds the characters the layout
// does not have to spare key codes (codes that no key uses).
//
// A client translates a key event with the keyboard mapping it holds when it
// reads the event, refreshed from the server after each change, so a busy
// application may translate a key long after it was pressed, with the
// mapping of that later moment. A binding is therefore never changed or
// taken back right after its key was pressed: bindings stay for the
// session's life and are reused; when every spare code is bound, the one
// pressed longest ago is bound anew once it has settled; the session puts
// the spare codes back, once settled, when it ends.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_common.h"

namespace quorril::platform::linux_x11 {

namespace {

constexpr const char* kTarget = "quorril_lib::utils::input_session";

// How long a binding of a spare key code stays as it is after the last press
// of that code: the time a busy application gets to read the key.
constexpr auto kBindingSettle = std::chrono::milliseconds(1000);

// The server's key code to keysym table, as read at one moment.
class KeyboardMapping {
 public:
  // False when the server did not answer.
  bool read(Display* d, int min_code, int max_code) {
    min_ = min_code;
    max_ = max_code;
    KeySym* raw = XGetKeyboardMapping(d, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (!raw) return false;
    syms_.assign(raw, raw + static_cast<size_t>(max_ - min_ + 1) * per_);
    XFree(raw);
    return true;
  }
  KeySym at(int code, int level) const {
    return level < per_ ? syms_[static_cast<size_t>(code - min_) * per_ + level] : NoSymbol;
  }
  // A key code with the keysym on its first or second level, lowest first.
  bool find(KeySym sym, KeyCode& code, int& level) const {
    for (int c = min_; c <= max_; ++c)
      for (int l = 0; l < 2; ++l)
        if (at(c, l) == sym) {
          code = static_cast<KeyCode>(c);
          level = l;
          return true;
        }
    return false;
  }
  // The highest key code without any keysym, or 0.
  KeyCode unused() const {
    for (int c = max_; c >= min_; --c) {
      bool empty = true;
      for (int l = 0; l < per_ && empty; ++l) empty = at(c, l) == NoSymbol;
      if (empty) return static_cast<KeyCode>(c);
    }
    return 0;
  }
  // Records a change this client made: both levels hold `sym`.
  void set(KeyCode code, KeySym sym) {
    for (int l = 0; l < per_; ++l)
      syms_[static_cast<size_t>(code - min_) * per_ + l] = l < 2 ? sym : NoSymbol;
  }

 private:
  int min_ = 8, max_ = 255, per_ = 0;
  std::vector<KeySym> syms_;
};

KeySym keysym_for(uint16_t code) {
  if (code >= 0x30 && code <= 0x39) return XK_0 + (code - 0x30);
  if (code >= 0x41 && code <= 0x5A) return XK_a + (code - 0x41);
  if (code >= 0x70 && code <= 0x87) return XK_F1 + (code - 0x70);
  switch (code) {
    case keys::kBack:
      return XK_BackSpace;
    case keys::kTab:
      return XK_Tab;
    case keys::kReturn:
      return XK_Return;
    case keys::kShift:
    case keys::kLShift:
      return XK_Shift_L;
    case keys::kRShift:
      return XK_Shift_R;
    case keys::kControl:
    case keys::kLControl:
      return XK_Control_L;
    case keys::kRControl:
      return XK_Control_R;
    case keys::kMenu:
    case keys::kLMenu:
      return XK_Alt_L;
    case keys::kRMenu:
      return XK_Alt_R;
    case keys::kEscape:
      return XK_Escape;
    case keys::kSpace:
      return XK_space;
    case keys::kLeft:
      return XK_Left;
    case keys::kUp:
      return XK_Up;
    case keys::kRight:
      return XK_Right;
    case keys::kDown:
      return XK_Down;
    case keys::kDelete:
      return XK_Delete;
    case keys::kLWin:
      return XK_Super_L;
    case keys::kRWin:
      return XK_Super_R;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x2D:
      return XK_Insert;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return NoSymbol;
  }
}

// Decodes UTF-8 into code points; false on malformed input.
bool decode_utf8(std::string_view s, std::vector<uint32_t>& out) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

class XTestSession final : public InputSession {
 public:
  explicit XTestSession(DisplayPtr d) : dpy_(std::move(d)) {
    XDisplayKeycodes(dpy_.get(), &min_code_, &max_code_);
  }
  ~XTestSession() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
      XTestFakeKeyEvent(dpy_.get(), *it, False, CurrentTime);
    XSync(dpy_.get(), False);
    release_bindings();
    unregister_display(dpy_.get());
  }

  Result<void> key(uint16_t virtual_key, KeyDirection direction) override {
    KeySym sym = keysym_for(virtual_key);
    if (sym == NoSymbol)
      return Error(fmt::format("no X key for virtual key 0x{:02X}", virtual_key));
    KeyCode code = XKeysymToKeycode(dpy_.get(), sym);
    if (code == 0)
      return Error(
          fmt::format("the keyboard layout has no key for virtual key 0x{:02X}", virtual_key));
    if (direction != KeyDirection::Release)
      if (auto r = send(code, true); !r.ok()) return r;
    if (direction != KeyDirection::Press)
      if (auto r = send(code, false); !r.ok()) return r;
    return {};
  }

  Result<void> text(std::string_view utf8) override {
    std::vector<uint32_t> cps;
    if (!decode_utf8(utf8, cps)) return Error("the text is not valid UTF-8");
    std::vector<KeySym> syms;
    for (size_t i = 0; i < cps.size(); ++i) {
      uint32_t cp = cps[i];
      if (cp == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') continue;
      if (cp == '\n' || cp == '\r')
        syms.push_back(XK_Return);
      else if (cp == '\t')
        syms.push_back(XK_Tab);
      else if (cp < 0x20 || cp == 0x7F)
        continue;  // other control characters have no key
      else if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF))
        syms.push_back(cp);
      else
        syms.push_back(0x01000000 | cp);
    }
    KeyboardMapping map;
    if (!map.read(dpy_.get(), min_code_, max_code_))
      return Error("cannot read the keyboard mapping");
    // Someone else (a layout switch) may have taken codes of ours since.
    std::erase_if(bindings_, [&](const Binding& b) { return map.at(b.code, 0) != b.sym; });
    for (KeySym sym : syms) {
      KeyCode code = 0;
      int level = 0;
      if (!map.find(sym, code, level)) {
        auto bound = bind_spare(map, sym);
        if (!bound.ok()) return std::move(bound).error();
        code = *bound;
      }
      if (auto r = press_release(code, level == 1); !r.ok()) return r;
      for (auto& b : bindings_)
        if (b.code == code) b.last_press = std::chrono::steady_clock::now();
    }
    return {};
  }

  Result<PointerPosition> pointer_position() override {
    Display* d = dpy_.get();
    Window root_ret, child;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &root_x, &root_y, &win_x, &win_y,
                       &mask)) {
      return Error("the pointer is on another screen");
    }
    return PointerPosition{root_x, root_y};
  }

  Result<void> move_pointer_to(PointerPosition p) override {
    Display* d = dpy_.get();
    if (!XTestFakeMotionEvent(d, -1, p.x, p.y, CurrentTime))
      return Error("XTest refused the pointer move");
    return sync_checked("a pointer move");
  }

  Result<void> click(MouseButton button) override {
    Display* d = dpy_.get();
    unsigned int b = button == MouseButton::Right ? 3 : 1;
    if (!XTestFakeButtonEvent(d, b, True, CurrentTime) ||
        !XTestFakeButtonEvent(d, b, False, CurrentTime)) {
      return Error("XTest refused the button event");
    }
    return sync_checked("a click");
  }

  Result<void> wheel(int32_t delta) override {
    // X has no wheel axis: each notch is a click of button 4 (up) or 5 (down),
    // at most kMaxNotches of them for one turn.
    constexpr int64_t kMaxNotches = 1000;
    Display* d = dpy_.get();
    int64_t notches = delta / 120;
    unsigned int b = notches > 0 ? 4 : 5;
    int64_t count = std::min(notches < 0 ? -notches : notches, kMaxNotches);
    for (int64_t i = 0; i < count; ++i) {
      if (!XTestFakeButtonEvent(d, b, True, CurrentTime) ||
          !XTestFakeButtonEvent(d, b, False, CurrentTime)) {
        return Error("XTest refused the wheel event");
      }
    }
    return sync_checked("a wheel turn");
  }

 private:
  Result<void> sync_checked(const char* what) {
    Display* d = dpy_.get();
    XSync(d, False);
    if (int e = take_last_error(d); e != 0)
      return Error(fmt::format("X error {} while sending {}", e, what));
    return {};
  }

  Result<void> send(KeyCode code, bool down) {
    Display* d = dpy_.get();
    if (!XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime))
      return Error("XTest refused the key event");
    XSync(d, False);
    if (int e = take_last_error(d); e != 0)
      return Error(fmt::format("X error {} while sending a key event", e));
    if (down) {
      if (std::find(held_.begin(), held_.end(), code) == held_.end()) held_.push_back(code);
    } else {
      held_.erase(std::remove(held_.begin(), held_.end(), code), held_.end());
    }
    return {};
  }

  Result<void> press_release(KeyCode code, bool shift) {
    KeyCode shift_code = XKeysymToKeycode(dpy_.get(), XK_Shift_L);
    if (shift && shift_code)
      if (auto r = send(shift_code, true); !r.ok()) return r;
    auto r = send(code, true);
    if (r.ok()) r = send(code, false);
    if (shift && shift_code)
      if (auto s = send(shift_code, false); !s.ok() && r.ok()) r = s;
    return r;
  }

  // Binds `sym` to an unused key code, else to the binding of ours pressed
  // longest ago, after waiting until it has settled.
  Result<KeyCode> bind_spare(KeyboardMapping& map, KeySym sym) {
    Display* d = dpy_.get();
    Binding* slot = nullptr;
    if (KeyCode unused = map.unused(); unused != 0) {
      slot = &bindings_.emplace_back(Binding{unused, NoSymbol, {}});
    } else if (!bindings_.empty()) {
      slot = &*std::min_element(bindings_.begin(), bindings_.end(),
                                [](auto& a, auto& b) { return a.last_press < b.last_press; });
      std::this_thread::sleep_until(slot->last_press + kBindingSettle);
    } else {
      return Error("no spare key code to type the character");
    }
    KeySym pair[2] = {sym, sym};
    XChangeKeyboardMapping(d, slot->code, 2, pair, 1);
    XSync(d, False);
    if (int e = take_last_error(d); e != 0) {
      KeyCode code = slot->code;
      std::erase_if(bindings_, [&](const Binding& b) { return b.code == code; });
      return Error(fmt::format("X error {} while binding a spare key code", e));
    }
    slot->sym = sym;
    map.set(slot->code, sym);
    return slot->code;
  }

  // Puts the spare codes still bound to our keysyms back to no keysym, once
  // the last press among them has settled.
  void release_bindings() {
    if (bindings_.empty()) return;
    std::chrono::steady_clock::time_point last{};
    for (auto& b : bindings_) last = std::max(last, b.last_press);
    std::this_thread::sleep_until(last + kBindingSettle);
    Display* d = dpy_.get();
    KeyboardMapping map;
    if (!map.read(d, min_code_, max_code_)) return;
    for (auto& b : bindings_) {
      if (map.at(b.code, 0) != b.sym) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, b.code, 2, none, 1);
    }
    XSync(d, False);
    bindings_.clear();
  }

  // A spare key code bound to a keysym by this session.
  struct Binding {
    KeyCode code;
    KeySym sym;
    std::chrono::steady_clock::time_point last_press;
  };

  DisplayPtr dpy_;
  int min_code_ = 8, max_code_ = 255;
  std::vector<KeyCode> held_;
  std::vector<Binding> bindings_;
};

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(std::string name) : name_(std::move(name)) {}
  Result<std::unique_ptr<InputSession>> open_session() override {
    auto d = open_display(name_);
    if (!d.ok()) return std::move(d).error();
    int ev, err, major, minor;
    if (!XTestQueryExtension(d->get(), &ev, &err, &major, &minor)) {
      unregister_display(d->get());
      return Error("the X server has no XTest extension");
    }
    QLOG_DEBUG(kTarget, "XTest session opened (XTest {}.{})", major, minor);
    return std::unique_ptr<InputSession>(new XTestSession(std::move(d).value()));
  }

 private:
  std::string name_;
};

}  // namespace

Result<std::shared_ptr<InputInjector>> open_xtest_injector(const std::string& display_name) {
  auto d = open_display(display_name);
  if (!d.ok()) return std::move(d).error();
  int ev, err, major, minor;
  bool has = XTestQueryExtension(d->get(), &ev, &err, &major, &minor);
  unregister_display(d->get());
  if (!has) return Error("the X server has no XTest extension");
  return std::shared_ptr<InputInjector>(std::make_shared<XTestInjector>(display_name));
}

}  // namespace quorril::platform::linux_x11
