/*
 * Answers key polls, scan code lookups and chord reservations in Windows virtual-key codes over a
 * single X connection. Connection does the work: refresh_locked builds one map from code to X key
 * codes and one from X key code to code, and the other methods look there before they ask the
 * server for the live key state. Keyboard, Layout and Grab are thin adapters that share one
 * Connection, so its mutex serialises them and the display closes when the last of them is gone.
 * The methods ending in _locked, and modifier_mask_of, expect the caller to hold that mutex.
 */
#include "platform/linux/x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorril::platform::linux_x11 {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};

// Windows codes of an unshifted key symbol (the generic modifier code comes
// with its sided one).
std::vector<uint32_t> codes_for_keysym(KeySym ks) {
  // Both cases give the upper-case ASCII value: XK_q and XK_Q both become 65 + 16 = 81.
  if (ks >= XK_a && ks <= XK_z) return {static_cast<uint32_t>('A' + (ks - XK_a))};
  if (ks >= XK_A && ks <= XK_Z) return {static_cast<uint32_t>('A' + (ks - XK_A))};
  if (ks >= XK_0 && ks <= XK_9) return {static_cast<uint32_t>('0' + (ks - XK_0))};
  if (ks >= XK_F1 && ks <= XK_F24) return {static_cast<uint32_t>(112 + (ks - XK_F1))};
  // Keypad digits get 96 to 105, apart from the number row's 48 to 57.
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return {static_cast<uint32_t>(96 + (ks - XK_KP_0))};
  switch (ks) {
    case XK_BackSpace:
      return {8};
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return {9};
    case XK_Return:
    case XK_KP_Enter:
      return {13};
    case XK_Shift_L:
      // The generic code must come first: refresh_locked stores only the first one in
      // position_code_, so a scan code lookup answers 16 for this key, while keycodes_ lists it
      // under both 16 and 160.
      return {16, 160};
    case XK_Shift_R:
      return {16, 161};
    case XK_Control_L:
      return {17, 162};
    case XK_Control_R:
      return {17, 163};
    case XK_Alt_L:
    case XK_Meta_L:
      return {18, 164};
    case XK_Alt_R:
    case XK_Meta_R:
    // Layouts with AltGr put this symbol on the right Alt key, so it counts as that key.
    case XK_ISO_Level3_Shift:
      return {18, 165};
    case XK_Pause:
      return {19};
    case XK_Caps_Lock:
      return {20};
    case XK_Escape:
      return {27};
    case XK_space:
      return {32};
    case XK_Prior:
      return {33};
    case XK_Next:
      return {34};
    case XK_End:
      return {35};
    case XK_Home:
      return {36};
    case XK_Left:
      return {37};
    case XK_Up:
      return {38};
    case XK_Right:
      return {39};
    case XK_Down:
      return {40};
    case XK_Insert:
      return {45};
    case XK_Delete:
      return {46};
    case XK_Super_L:
      return {91};
    case XK_Super_R:
      return {92};
    case XK_KP_Multiply:
      return {106};
    case XK_KP_Add:
      return {107};
    case XK_KP_Subtract:
      return {109};
    case XK_KP_Decimal:
    case XK_KP_Separator:
      return {110};
    case XK_KP_Divide:
      return {111};
    case XK_Num_Lock:
      return {144};
    case XK_Scroll_Lock:
      return {145};
    case XK_semicolon:
      return {186};
    case XK_equal:
      return {187};
    case XK_comma:
      return {188};
    case XK_minus:
      return {189};
    case XK_period:
      return {190};
    case XK_slash:
      return {191};
    case XK_grave:
    case XK_twosuperior:
      return {192};
    case XK_bracketleft:
      return {219};
    case XK_backslash:
      return {220};
    case XK_bracketright:
      return {221};
    case XK_apostrophe:
      return {222};
    case XK_less:
      return {226};
    default:
      // An empty list makes refresh_locked try the key's shifted symbol.
      return {};
  }
}

// US codes of the punctuation positions (scan code → code).
const std::map<uint32_t, uint32_t>& us_punctuation() {
  // Example: scan code 39 (X key code 47) gives 186, the same code that codes_for_keysym gives a
  // semicolon.
  static const std::map<uint32_t, uint32_t> m{{12, 189}, {13, 187}, {26, 219}, {27, 221},
                                              {39, 186}, {40, 222}, {41, 192}, {43, 220},
                                              {51, 188}, {52, 190}, {53, 191}, {86, 226}};
  return m;
}

bool is_punctuation_code(uint32_t vk) {
  return (vk >= 186 && vk <= 192) || (vk >= 219 && vk <= 222) || vk == 226;
}

// Catches the errors of XGrabKey on one display (BadAccess: another client
// holds the combination) while a set of grabs is applied; errors of other
// displays go to the handler that was installed before.
struct GrabErrorTrap {
  // An Xlib error handler is process-wide and gets no user pointer, so the state is static; mu
  // lets one connection at a time install the trap.
  static inline std::mutex mu;
  static inline Display* display = nullptr;
  static inline bool failed = false;
  static inline XErrorHandler previous = nullptr;

  // Stands in for Xlib's default handler, which would end the process on a refused grab. Xlib
  // ignores the returned value.
  static int handle(Display* d, XErrorEvent* e) {
    if (d == display) {
      failed = true;
      return 0;
    }
    return previous != nullptr ? previous(d, e) : 0;
  }
};

// {17, 65} becomes "17+65"; used to name refused chords in the error.
std::string chord_text(const std::vector<uint32_t>& chord) {
  std::string out;
  for (uint32_t vk : chord) {
    if (!out.empty()) out += '+';
    out += std::to_string(vk);
  }
  return out;
}

class Connection {
 public:
  // Takes ownership of `d`, which is closed together with this object.
  explicit Connection(Display* d) : display_(d) {}

  // Replaces the whole set: the old grabs go first, so an empty list just releases everything. A
  // chord gets either all of its grabs or none, and a refused chord does not stop the ones after
  // it. Chords that have no single ordinary key, or whose key the layout lacks, are skipped
  // without an error.
  Result<void> set_grabbed_chords(const std::vector<std::vector<uint32_t>>& chords) {
    std::lock_guard lock(mu_);
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    for (const auto& [keycode, mods] : grabs_) XUngrabKey(d, keycode, mods, root);
    grabs_.clear();
    refresh_locked();
    const unsigned int num_lock = modifier_mask_of(XK_Num_Lock);
    // A passive grab matches the exact modifier state, so without these variants a chord would
    // stop working while Caps Lock or Num Lock is on. If no modifier carries Num Lock, num_lock is
    // 0 and the last two merely repeat the first two.
    const unsigned int lock_variants[] = {0, LockMask, num_lock, LockMask | num_lock};
    std::vector<std::string> refused;

    std::lock_guard trap_lock(GrabErrorTrap::mu);
    // Flushes out errors of earlier requests while the previous handler is still installed, so
    // they are not taken for a refused grab.
    XSync(d, False);
    GrabErrorTrap::display = d;
    GrabErrorTrap::previous = XSetErrorHandler(&GrabErrorTrap::handle);
    for (const auto& chord : chords) {
      unsigned int mods = 0;
      std::vector<uint32_t> others;
      for (uint32_t vk : chord) {
        // Only these four codes become mask bits. A sided code such as 162 lands in `others`, so
        // next to an ordinary key it makes two entries and the chord is skipped.
        switch (vk) {
          case 17:
            mods |= ControlMask;
            break;
          case 16:
            mods |= ShiftMask;
            break;
          case 18:
            mods |= modifier_mask_of(XK_Alt_L);
            break;
          case 91:
            mods |= modifier_mask_of(XK_Super_L);
            break;
          default:
            others.push_back(vk);
        }
      }
      // One ordinary key with its modifiers; mouse buttons are not keys.
      if (others.size() != 1 || others[0] <= 6) continue;
      auto codes = keycodes_.find(others[0]);
      if (codes == keycodes_.end()) continue;
      std::vector<std::pair<int, unsigned int>> mine;
      // Cleared for each chord so that a refusal is charged to the chord that caused it.
      GrabErrorTrap::failed = false;
      for (int kc : codes->second) {
        // With Num Lock on Mod2Mask, the chord {17, 65} grabs its key with the masks 4, 6, 20 and
        // 22.
        for (unsigned int variant : lock_variants) {
          XGrabKey(d, kc, mods | variant, root, False, GrabModeAsync, GrabModeAsync);
          mine.emplace_back(kc, mods | variant);
        }
      }
      // XGrabKey has no reply and its errors arrive later; this round trip brings them in before
      // `failed` is read.
      XSync(d, False);
      if (GrabErrorTrap::failed) {
        // Some variants may have been granted before another was refused, so the whole chord is
        // undone. The sync after it keeps late errors of this chord away from the next one.
        for (const auto& [kc, m] : mine) XUngrabKey(d, kc, m, root);
        XSync(d, False);
        refused.push_back(chord_text(chord));
        continue;
      }
      grabs_.insert(grabs_.end(), mine.begin(), mine.end());
    }
    // Each batch of grabs above ends with a sync, so no grab error is still on its way when the
    // old handler returns.
    XSetErrorHandler(GrabErrorTrap::previous);
    GrabErrorTrap::display = nullptr;
    if (refused.empty()) return {};
    std::string list;
    for (const auto& r : refused) list += (list.empty() ? "" : ", ") + r;
    // The chords that are not listed here stay grabbed even though the call returns an error.
    return Error("Key chords held by another program: " + list);
  }

  // Compares only the key code of each grab, not its modifiers, so it is true whenever the main
  // key of a grabbed chord is down.
  bool reserved_key_down() {
    std::lock_guard lock(mu_);
    drain_events_locked();
    if (grabs_.empty()) return false;
    char keys[32];
    XQueryKeymap(display_.get(), keys);
    for (const auto& [kc, mods] : grabs_) {
      // The keymap holds one bit per key code, lowest bit first: key code 38 is bit 6 of byte 4.
      if (kc >= 0 && kc < 256 && (keys[kc / 8] & (1 << (kc % 8))) != 0) return true;
    }
    return false;
  }

  bool is_key_down(uint16_t vk) {
    std::lock_guard lock(mu_);
    drain_events_locked();
    if (vk == 1 || vk == 2 || vk == 4) {
      Window root, child;
      int rx, ry, wx, wy;
      unsigned int mask = 0;
      // Returns zero when the pointer is on another screen; the buttons then read as up.
      if (!XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root, &child, &rx, &ry,
                         &wx, &wy, &mask)) {
        return false;
      }
      // X counts the middle button as 2 and the right one as 3, so code 2 needs Button3Mask and
      // code 4 Button2Mask.
      unsigned int bit = vk == 1 ? Button1Mask : vk == 2 ? Button3Mask : Button2Mask;
      return (mask & bit) != 0;
    }
    refresh_locked();
    auto it = keycodes_.find(vk);
    if (it == keycodes_.end()) return false;
    char keys[32];
    XQueryKeymap(display_.get(), keys);
    // Several keys can share a code, such as Return and keypad Enter under 13; one of them being
    // down is enough.
    for (int kc : it->second) {
      if (kc >= 0 && kc < 256 && (keys[kc / 8] & (1 << (kc % 8))) != 0) return true;
    }
    return false;
  }

  uint32_t scan_code_to_vk(uint32_t scan) {
    std::lock_guard lock(mu_);
    refresh_locked();
    // On a French layout scan code 30 is key code 38, which carries q, so the answer is 81. A
    // position without a code gives 0.
    auto it = position_code_.find(scan + 8);
    return it == position_code_.end() ? 0 : it->second;
  }

  uint32_t vk_to_scan_code(uint32_t vk) {
    std::lock_guard lock(mu_);
    refresh_locked();
    // The map is ordered, so the lowest key code wins: if 13 sits on key codes 36 and 104, the
    // answer is 28.
    for (const auto& [kc, code] : position_code_) {
      if (code == vk && kc >= 8) return static_cast<uint32_t>(kc - 8);
    }
    return 0;
  }

 private:
  // Rebuilds the maps from the keyboard mapping, at most every 2 s.
  void refresh_locked() {
    auto now = std::chrono::steady_clock::now();
    // built_ forces the first build, when built_at_ holds no real time yet.
    if (built_ && now - built_at_ < std::chrono::seconds(2)) return;
    built_ = true;
    built_at_ = now;
    keycodes_.clear();
    position_code_.clear();
    int min_kc = 8, max_kc = 255;
    XDisplayKeycodes(display_.get(), &min_kc, &max_kc);
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      // X key codes start at 8, so the subtraction cannot wrap.
      const uint32_t scan = static_cast<uint32_t>(kc - 8);
      std::vector<uint32_t> codes;
      // Scan codes 2 to 10 give 49 to 57 and 11 gives 48. The symbol is not consulted, since
      // layouts such as the French one have other characters unshifted here.
      if (scan >= 2 && scan <= 11) {
        codes = {static_cast<uint32_t>(scan == 11 ? '0' : '1' + (scan - 2))};  // the number row
      } else {
        KeySym ks = XkbKeycodeToKeysym(display_.get(), static_cast<KeyCode>(kc), 0, 0);
        codes = codes_for_keysym(ks);
        // Keypad keys carry their digit on the shifted level: the key with KP_Home and KP_7 gives
        // nothing unshifted and 96 + 7 = 103 here.
        KeySym shifted = XkbKeycodeToKeysym(display_.get(), static_cast<KeyCode>(kc), 0, 1);
        if ((shifted >= XK_KP_0 && shifted <= XK_KP_9) || shifted == XK_KP_Decimal ||
            codes.empty()) {
          codes = codes_for_keysym(shifted);
        }
        auto us = us_punctuation().find(scan);
        if (us != us_punctuation().end() && (codes.empty() || !is_punctuation_code(codes[0]))) {
          codes = {us->second};
        }
      }
      for (uint32_t c : codes) keycodes_[c].push_back(kc);
      if (!codes.empty()) position_code_[kc] = codes[0];
    }
  }

  // The modifier bit (Mod1Mask ...) that carries the key `ks`, or 0.
  unsigned int modifier_mask_of(KeySym ks) {
    Display* d = display_.get();
    const KeyCode target = XKeysymToKeycode(d, ks);
    // Unused slots of the modifier map hold 0, so a target of 0 would match one of them.
    if (target == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (map == nullptr) return 0;
    unsigned int mask = 0;
    // The map has eight rows of max_keypermod key codes, in the order of the mask bits. A key
    // found in row 4 gives 1 << 4 = 16, which is Mod2Mask.
    for (int mod = 0; mod < 8 && mask == 0; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        if (map->modifiermap[mod * map->max_keypermod + i] == target) {
          mask = 1u << mod;
          break;
        }
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  // The key events an active grab sends to this connection are not used
  // (the state is polled); they are read and dropped so they do not pile up.
  void drain_events_locked() {
    Display* d = display_.get();
    // XPending does not wait, and XNextEvent is called only when an event is queued, so this
    // cannot block.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
  }

  std::mutex mu_;
  std::unique_ptr<Display, DisplayCloser> display_;
  // Holds only the grabs that were granted; the next set_grabbed_chords releases exactly these.
  std::vector<std::pair<int, unsigned int>> grabs_;  // key code and modifier mask
  bool built_ = false;
  std::chrono::steady_clock::time_point built_at_;
  std::map<uint32_t, std::vector<int>> keycodes_;
  std::map<int, uint32_t> position_code_;
};

class Keyboard final : public KeyboardState {
 public:
  explicit Keyboard(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  bool is_key_down(uint16_t vk) override { return c_->is_key_down(vk); }

 private:
  std::shared_ptr<Connection> c_;
};

class Grab final : public KeyGrab {
 public:
  explicit Grab(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  Result<void> set_grabbed_chords(const std::vector<std::vector<uint32_t>>& chords) override {
    return c_->set_grabbed_chords(chords);
  }
  bool reserved_key_down() override { return c_->reserved_key_down(); }

 private:
  std::shared_ptr<Connection> c_;
};

class Layout final : public KeyLayout {
 public:
  explicit Layout(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  uint32_t scan_code_to_vk(uint32_t scan) override { return c_->scan_code_to_vk(scan); }
  uint32_t vk_to_scan_code(uint32_t vk) override { return c_->vk_to_scan_code(vk); }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

Result<X11Keys> open_x11_keys(const std::string& display_name) {
  // A null name makes Xlib use $DISPLAY.
  Display* d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (d == nullptr) {
    return Error("Failed to open the X display" +
                 (display_name.empty() ? std::string() : " " + display_name));
  }
  auto c = std::make_shared<Connection>(d);
  return X11Keys{std::make_shared<Keyboard>(c), std::make_shared<Layout>(c),
                 std::make_shared<Grab>(c)};
}

}  // namespace quorril::platform::linux_x11
