// An in-memory desktop for tests: one clipboard, one keyboard and one focused
// application with a text field and a selection. The application answers the
// simulated keys as a real one would: Ctrl+C copies the selection to the
// clipboard, Ctrl+V inserts the clipboard's text in place of the selection,
// typed text is inserted likewise. Every key event is logged with the time of
// the given clock; failures can be injected at each step (clipboard reads and
// writes, session creation, one particular key event, typing).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/clipboard.h"
#include "platform/input.h"

namespace quorril::platform::memory {

// Simulates a clipboard, a keyboard, a pointer and a focused application for tests of copy, paste
// and typing code. Code under test reaches it through the clipboard calls and through sessions,
// whose keys, text and pointer actions are passed back to the desktop that opened them. All of it
// shares one state behind one non-recursive mutex, so a key sent by a session can change the
// clipboard that a later get_text() reads. A test first scripts content and failures, then runs
// the code, then reads the logs and the resulting field.
class FakeDesktop : public Clipboard, public InputInjector {
 public:
  // One key event that went through; events stopped by an injected failure are not logged.
  struct KeyEvent {
    uint16_t vk;
    bool down;
    std::chrono::steady_clock::time_point at;
    // Ignores the time, so a test can compare a log with an expected key sequence without knowing
    // the timestamps.
    bool operator==(const KeyEvent& o) const { return vk == o.vk && down == o.down; }
  };

  // Without a clock, events are stamped with the real steady clock; see now().
  explicit FakeDesktop(std::shared_ptr<Clock> clock = nullptr) : clock_(std::move(clock)) {}

  // ---- scripting the desktop -------------------------------------------
  void user_copies_text(std::string text) {
    std::lock_guard lock(mu_);
    content_ = Content{Kind::Text, std::move(text), {}};
  }
  void user_copies_image(ClipboardImage image) {
    std::lock_guard lock(mu_);
    content_ = Content{Kind::Image, {}, std::move(image)};
  }
  void clear_clipboard() {
    std::lock_guard lock(mu_);
    content_ = Content{};
  }
  // The focused application's field and its selected part (the selection is
  // replaced by what is pasted or typed).
  void set_field(std::string text, std::string selection = {}) {
    std::lock_guard lock(mu_);
    field_ = std::move(text);
    selection_ = std::move(selection);
  }
  // When set, the application ignores Ctrl+C (as one with nothing to copy).
  void set_app_ignores_copy(bool ignore) {
    std::lock_guard lock(mu_);
    ignores_copy_ = ignore;
  }

  // Failures. An empty message makes the step succeed again.
  void fail_clipboard_reads(std::string message) { set(read_failure_, std::move(message)); }
  void fail_text_writes(std::string message) { set(text_write_failure_, std::move(message)); }
  // Text writes succeed `n` more times, then fail with `message`.
  void fail_text_writes_after(int n, std::string message) {
    // Both values change under one lock, so no write can see the new message with the old count.
    // With n = 2 the next two set_text() calls succeed and the third fails.
    std::lock_guard lock(mu_);
    text_writes_before_failure_ = n;
    text_write_failure_ = std::move(message);
  }
  void fail_image_writes(std::string message) { set(image_write_failure_, std::move(message)); }
  void fail_open_session(std::string message) { set(open_failure_, std::move(message)); }
  void fail_typing(std::string message) { set(type_failure_, std::move(message)); }
  // The event (key, direction) fails every time it is sent.
  void fail_key(uint16_t vk, bool down, std::string message) {
    std::lock_guard lock(mu_);
    key_failures_[{vk, down}] = std::move(message);
  }
  // The event (key, direction) fails the next time only.
  void fail_key_once(uint16_t vk, bool down, std::string message) {
    std::lock_guard lock(mu_);
    key_failures_[{vk, down}] = std::move(message);
    once_.insert({vk, down});
  }
  // Called for every key event that is sent, under the desktop's lock.
  void on_key(std::function<void(uint16_t vk, bool down)> observer) {
    // The observer runs inside send() while the mutex is held. The mutex is not recursive, so an
    // observer must not call back into this desktop or it would deadlock.
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
  }
  void clear_key_failures() {
    std::lock_guard lock(mu_);
    key_failures_.clear();
  }

  // ---- observing ---------------------------------------------------------
  std::optional<std::string> clipboard_text() const {
    std::lock_guard lock(mu_);
    if (content_.kind != Kind::Text) return std::nullopt;
    return content_.text;
  }
  std::optional<ClipboardImage> clipboard_image() const {
    std::lock_guard lock(mu_);
    if (content_.kind != Kind::Image) return std::nullopt;
    return content_.image;
  }
  std::string field() const {
    std::lock_guard lock(mu_);
    return field_;
  }
  std::vector<KeyEvent> key_events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::set<uint16_t> held_keys() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  int clipboard_accesses() const {
    std::lock_guard lock(mu_);
    return accesses_;
  }
  int sessions_opened() const {
    std::lock_guard lock(mu_);
    return sessions_opened_;
  }
  // The pointer: its position, and every click and wheel turn, in order
  // ("left", "right", "wheel <delta>", "move <x> <y>").
  void set_pointer(PointerPosition position) {
    // Places the pointer without adding to pointer_events_, which holds only what sessions did.
    std::lock_guard lock(mu_);
    pointer_ = position;
  }
  void fail_pointer(std::string message) { set(pointer_failure_, std::move(message)); }
  PointerPosition pointer() const {
    std::lock_guard lock(mu_);
    return pointer_;
  }
  std::vector<std::string> pointer_events() const {
    std::lock_guard lock(mu_);
    return pointer_events_;
  }

  // Text typed through sessions, in order.
  std::vector<std::string> typed() const {
    std::lock_guard lock(mu_);
    return typed_;
  }

  // ---- Clipboard -----------------------------------------------------------
  Result<std::string> get_text() override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed attempts are included. Copies and pastes made by
    // the simulated application do not pass here and are not counted.
    ++accesses_;
    if (!read_failure_.empty()) return Error(read_failure_);
    // An image on the clipboard gives the same error as an empty one, since neither can be read as
    // text.
    if (content_.kind != Kind::Text)
      return Error(
          "The clipboard contents were not available in the requested format or the clipboard is "
          "empty.");
    return content_.text;
  }
  Result<ClipboardImage> get_image() override {
    std::lock_guard lock(mu_);
    ++accesses_;
    if (!read_failure_.empty()) return Error(read_failure_);
    if (content_.kind != Kind::Image)
      return Error(
          "The clipboard contents were not available in the requested format or the clipboard is "
          "empty.");
    return content_.image;
  }
  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    ++accesses_;
    if (!text_write_failure_.empty()) {
      // The countdown runs only while a failure message is set. It stops at 0, and from then on
      // writes fail until the message is emptied.
      if (text_writes_before_failure_ > 0) {
        --text_writes_before_failure_;
      } else {
        return Error(text_write_failure_);
      }
    }
    content_ = Content{Kind::Text, std::string(text), {}};
    return {};
  }
  Result<void> set_image(const ClipboardImage& image) override {
    std::lock_guard lock(mu_);
    ++accesses_;
    if (!image_write_failure_.empty()) return Error(image_write_failure_);
    // Expects four bytes per pixel: a 2 x 3 image needs 2 * 3 * 4 = 24 bytes. The cast comes first
    // so that the product is computed in size_t. A mismatch leaves the clipboard as it was.
    if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
      return Error("image size does not match its dimensions");
    content_ = Content{Kind::Image, {}, image};
    return {};
  }

  // ---- InputInjector ---------------------------------------------------------
  Result<std::unique_ptr<InputSession>> open_session() override {
    std::lock_guard lock(mu_);
    if (!open_failure_.empty()) return Error(open_failure_);
    // Reached only when opening succeeds, so refused attempts are not counted.
    ++sessions_opened_;
    // The session keeps a plain pointer to this desktop and uses it even in its destructor, so the
    // desktop must outlive its sessions.
    return std::unique_ptr<InputSession>(new Session(this));
  }

 private:
  enum class Kind { Empty, Text, Image };
  // What the clipboard holds. `kind` decides which member counts; the other one is left empty by
  // the code that fills this in.
  struct Content {
    Kind kind = Kind::Empty;
    std::string text;
    ClipboardImage image;
  };

  // Forwards input to the desktop and remembers which keys it still holds down, so that they can
  // be released when the session ends.
  class Session final : public InputSession {
   public:
    explicit Session(FakeDesktop* desk) : desk_(desk) {}
    ~Session() override {
      // Releases the remaining keys in reverse order of pressing: after Ctrl and V went down, V
      // comes up first, then Ctrl. A destructor cannot report an error, so results are dropped; a
      // release that fails here leaves the key in held_keys(). send() locks the mutex, so a
      // session must not be destroyed by code that already holds it.
      for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) (void)desk_->send(*it, false);
    }
    Result<void> key(uint16_t vk, KeyDirection direction) override {
      // A direction that is neither Press nor Release runs both halves, down and then up. If the
      // down event fails, the up event is not sent.
      if (direction != KeyDirection::Release) {
        if (auto r = desk_->send(vk, true); !r.ok()) return r;
        // Repeated presses of a held key are sent but recorded once, so the destructor releases
        // the key once.
        if (std::find(pressed_.begin(), pressed_.end(), vk) == pressed_.end())
          pressed_.push_back(vk);
      }
      if (direction != KeyDirection::Press) {
        if (auto r = desk_->send(vk, false); !r.ok()) return r;
        // Reached only after a successful release. If the release failed, the key stays recorded
        // and the destructor tries again, which succeeds when the failure came from
        // fail_key_once().
        pressed_.erase(std::remove(pressed_.begin(), pressed_.end(), vk), pressed_.end());
      }
      return {};
    }
    Result<void> text(std::string_view utf8) override { return desk_->type(utf8); }
    Result<PointerPosition> pointer_position() override {
      std::lock_guard lock(desk_->mu_);
      if (!desk_->pointer_failure_.empty()) return Error(desk_->pointer_failure_);
      return desk_->pointer_;
    }
    Result<void> move_pointer_to(PointerPosition p) override {
      // The lambda runs inside pointer_event() with the mutex held, so it writes pointer_ directly
      // and must not lock. The position (10, 20) is logged as "move 10 20".
      return desk_->pointer_event(fmt_event("move", p.x, p.y), [&] { desk_->pointer_ = p; });
    }
    Result<void> click(MouseButton button) override {
      return desk_->pointer_event(button == MouseButton::Right ? "right" : "left", [] {});
    }
    Result<void> wheel(int32_t delta) override {
      return desk_->pointer_event("wheel " + std::to_string(delta), [] {});
    }

   private:
    static std::string fmt_event(const char* kind, int32_t a, int32_t b) {
      return std::string(kind) + " " + std::to_string(a) + " " + std::to_string(b);
    }
    FakeDesktop* desk_;
    // Keys this session has down, without duplicates, in the order they were pressed. held_ in the
    // desktop covers the keys of all sessions.
    std::vector<uint16_t> pressed_;
  };

  template <typename Apply>
  Result<void> pointer_event(std::string event, Apply apply) {
    std::lock_guard lock(mu_);
    if (!pointer_failure_.empty()) return Error(pointer_failure_);
    // Changing the state and logging the event happen under one lock, after the failure check, so
    // a failed action neither moves the pointer nor appears in the log.
    apply();
    pointer_events_.push_back(std::move(event));
    return {};
  }

  // Takes the lock itself, so callers must not hold it. The slot is a member of this object and is
  // written only once the lock is held.
  void set(std::string& slot, std::string message) {
    std::lock_guard lock(mu_);
    slot = std::move(message);
  }

  std::chrono::steady_clock::time_point now() const {
    return clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
  }

  // Every key event of a session ends up here. It is checked for an injected failure, logged,
  // shown to the observer, applied to held_ and finally answered by the application.
  Result<void> send(uint16_t vk, bool down) {
    std::lock_guard lock(mu_);
    auto f = key_failures_.find({vk, down});
    if (f != key_failures_.end()) {
      // The message is copied into the error before the entry is erased, because erasing
      // invalidates `f`. Returning here means that a failed event changes neither the log nor the
      // held keys.
      Error e(f->second);
      if (once_.erase({vk, down})) key_failures_.erase(f);
      return e;
    }
    events_.push_back({vk, down, now()});
    if (observer_) observer_(vk, down);
    // Releasing a key only updates held_; the application reacts to key down alone.
    if (!down) {
      held_.erase(vk);
      return {};
    }
    held_.insert(vk);
    // Control counts if the generic, left or right code is held, so it has to go down before C or
    // V. Other modifiers are not looked at.
    bool ctrl =
        held_.count(keys::kControl) || held_.count(keys::kLControl) || held_.count(keys::kRControl);
    // With an empty selection the clipboard keeps its old content, so code waiting for a change
    // sees none.
    if (ctrl && vk == keys::kC && !ignores_copy_ && !selection_.empty()) {
      // The selection survives a copy, so a following paste still replaces it.
      content_ = Content{Kind::Text, selection_, {}};
    } else if (ctrl && vk == keys::kV && content_.kind == Kind::Text) {
      insert(content_.text);
    }
    return {};
  }

  Result<void> type(std::string_view text) {
    std::lock_guard lock(mu_);
    if (!type_failure_.empty()) return Error(type_failure_);
    // Logged per call and not per character, after the failure check, so text that failed to type
    // is absent.
    typed_.emplace_back(text);
    insert(std::string(text));
    return {};
  }

  // The caller must hold the mutex. Removes the last occurrence of the selection from the field
  // and appends the text at the end: with the field "hello world" and "world" selected, inserting
  // "there" gives "hello there". A selection that is not found in the field is just dropped.
  void insert(const std::string& text) {
    if (!selection_.empty()) {
      auto pos = field_.rfind(selection_);
      if (pos != std::string::npos) field_.erase(pos, selection_.size());
      // Cleared after the first insertion, so a second paste adds text instead of replacing any.
      selection_.clear();
    }
    field_ += text;
  }

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  Content content_;
  std::string field_;
  std::string selection_;
  bool ignores_copy_ = false;
  std::string read_failure_, text_write_failure_, image_write_failure_, open_failure_,
      type_failure_;
  int text_writes_before_failure_ = 0;
  // Keyed by key code and direction, so a key's press can fail while its release works.
  std::map<std::pair<uint16_t, bool>, std::string> key_failures_;
  // Marks the entries of key_failures_ that send() removes after their first use.
  std::set<std::pair<uint16_t, bool>> once_;
  std::function<void(uint16_t, bool)> observer_;
  std::vector<KeyEvent> events_;
  std::set<uint16_t> held_;
  std::vector<std::string> typed_;
  int accesses_ = 0;
  int sessions_opened_ = 0;
  PointerPosition pointer_;
  std::string pointer_failure_;
  std::vector<std::string> pointer_events_;
};

}  // namespace quorril::platform::memory
