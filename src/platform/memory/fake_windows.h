// In-memory windows for tests: labels that exist, which one has the focus,
// their visibility, geometry and switches, every operation in a journal, and
// failures to inject.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace quorril::platform::memory {

// Holds each window as a plain record in a map keyed by label, with one mutex guarding the map,
// the journal and the injected failures. Operations that change a window through the WindowService
// interface are journalled first, then checked for an injected failure, and only then touch the
// record. The test-side setters and the queries leave no journal entry. A test typically adds
// windows, runs the code under test, then compares state() and journal() with what it expects.
class FakeWindows : public WindowService {
 public:
  struct State {
    // Keeps the values given at creation; later operations change the fields below and leave this
    // copy alone.
    WindowConfig config;
    bool focused = false;
    bool visible = false;
    bool minimized = false;
    bool always_on_top = false;
    bool ignore_cursor = false;
    Point position;
    uint32_t width = 0;
    uint32_t height = 0;
    // Independent of config.transparent: it stays true until set_shows_transparency() changes it.
    bool shows_transparency = true;
  };

  // The window starts hidden with size 0 by 0, although its default config says visible and 800 by
  // 600. Adding an existing label replaces its whole record.
  void add(std::string label, bool focused = false) {
    std::lock_guard lock(mu_);
    State s;
    s.config.label = label;
    s.focused = focused;
    windows_[std::move(label)] = s;
  }
  void remove(const std::string& label) {
    std::lock_guard lock(mu_);
    windows_.erase(label);
  }
  void set_focused(const std::string& label, bool focused) {
    std::lock_guard lock(mu_);
    // An unknown label gets a default record here, so exists() reports it afterwards.
    windows_[label].focused = focused;
  }
  void set_minimized(const std::string& label, bool minimized) {
    std::lock_guard lock(mu_);
    windows_[label].minimized = minimized;
  }
  // Whether the window's transparent pixels show through (a compositor runs).
  void set_shows_transparency(const std::string& label, bool shows) {
    std::lock_guard lock(mu_);
    windows_[label].shows_transparency = shows;
  }
  // Affects is_focused() for every label until an empty message is set.
  void fail_focus_query(std::string message) {
    std::lock_guard lock(mu_);
    focus_failure_ = std::move(message);
  }
  // Every later operation named `op` ("create", "show", "hide", ...) fails
  // with `message`; an empty message clears the failure.
  void fail(const std::string& op, std::string message) {
    std::lock_guard lock(mu_);
    if (message.empty()) {
      failures_.erase(op);
    } else {
      failures_[op] = std::move(message);
    }
  }
  // Returns a copy, so later operations do not alter what the caller holds.
  std::optional<State> state(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  // "op label" entries in call order, e.g. "show main".
  std::vector<std::string> journal() const {
    std::lock_guard lock(mu_);
    return journal_;
  }
  void clear_journal() {
    std::lock_guard lock(mu_);
    journal_.clear();
  }

  bool exists(std::string_view label) const override {
    std::lock_guard lock(mu_);
    // The map compares std::string keys only, so the view has to be turned into an owned string
    // for the lookup.
    return windows_.count(std::string(label)) > 0;
  }
  Result<bool> is_focused(std::string_view label) const override {
    std::lock_guard lock(mu_);
    // Tested before the lookup, so the injected message wins even for a label that does not exist.
    if (!focus_failure_.empty()) return Error(focus_failure_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window not found");
    return it->second.focused;
  }

  Result<void> create(const WindowConfig& config) override {
    std::lock_guard lock(mu_);
    // Recorded before any check, so a refused or duplicate create still appears in the journal.
    journal_.push_back("create " + config.label);
    if (auto f = failure("create")) return *f;
    if (windows_.count(config.label)) return Error("a window with this label already exists");
    State s;
    s.config = config;
    s.visible = config.visible;
    s.always_on_top = config.always_on_top;
    // Copied without scaling: a config of 800 by 600 gives a state of 800 by 600.
    s.width = config.width;
    s.height = config.height;
    windows_[config.label] = s;
    return {};
  }
  Result<void> show(std::string_view label) override {
    return op("show", label, [](State& s) { s.visible = true; });
  }
  Result<void> hide(std::string_view label) override {
    // Hiding also drops the focus, and a later show() does not give it back.
    return op("hide", label, [](State& s) {
      s.visible = false;
      s.focused = false;
    });
  }
  Result<void> unminimize(std::string_view label) override {
    return op("unminimize", label, [](State& s) { s.minimized = false; });
  }
  Result<void> set_focus(std::string_view label) override {
    // Changes this record only; the focused flags of other windows stay as they are.
    return op("set_focus", label, [](State& s) { s.focused = true; });
  }
  Result<void> set_always_on_top(std::string_view label, bool on) override {
    return op("set_always_on_top", label, [on](State& s) { s.always_on_top = on; });
  }
  Result<void> set_position(std::string_view label, Point p) override {
    return op("set_position", label, [p](State& s) { s.position = p; });
  }
  Result<void> set_size(std::string_view label, uint32_t w, uint32_t h) override {
    return op("set_size", label, [w, h](State& s) {
      s.width = w;
      s.height = h;
    });
  }
  Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return op("set_ignore_cursor_events", label, [ignore](State& s) { s.ignore_cursor = ignore; });
  }
  Result<bool> is_visible(std::string_view label) const override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window not found");
    return it->second.visible;
  }
  Result<Point> client_origin(std::string_view label) const override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window not found");
    // No frame offset is modelled: after set_position() with {10, 20} the client origin is {10,
    // 20}.
    return it->second.position;
  }
  Result<bool> shows_transparency(std::string_view label) const override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window not found");
    return it->second.shows_transparency;
  }

 private:
  // The caller must already hold mu_, which is not recursive, so locking here would deadlock. The
  // entry is not used up and keeps failing until fail() clears it.
  std::optional<Error> failure(const std::string& name) const {
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return Error(it->second);
  }
  // Runs `change` under the lock, so it must not call back into a public method. With "show" set
  // to fail with "denied", showing "main" journals "show main", returns "denied" and leaves
  // visible unchanged, whether or not the window exists.
  template <typename F>
  Result<void> op(const char* name, std::string_view label, F change) {
    std::lock_guard lock(mu_);
    journal_.push_back(std::string(name) + " " + std::string(label));
    if (auto f = failure(name)) return *f;
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return Error("window not found");
    change(it->second);
    return {};
  }

  // Mutable so that the const queries can lock it.
  mutable std::mutex mu_;
  std::map<std::string, State> windows_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> journal_;
  std::string focus_failure_;
};

}  // namespace quorril::platform::memory
