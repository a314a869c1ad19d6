// In-memory twins of the smaller shell services: tray, dialogs, start at
// login, opener, process control and the single-instance service. Each
// records what it was asked and can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_control.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/single_instance.h"
#include "platform/tray.h"

namespace quorril::platform::memory {

// Lets tests run code that uses the shell services without touching the real system. The classes
// are independent, and each guards its own state with its own mutex. Calls from the code under
// test change or record that state, and the test reads it back as copies. The tray also works the
// other way: create() stores the handlers from its configuration, and the test later fires them as
// the user would.
class FakeTray : public Tray {
 public:
  Result<void> create(TrayConfig config) override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    // Rejected before anything is stored, so a second create() leaves the first configuration and
    // icon intact.
    if (created_) return Error("the tray exists already");
    created_ = true;
    config_ = std::move(config);
    icon_ = config_.icon;
    return {};
  }
  Result<void> set_icon(const TrayIcon& icon) override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    if (!created_) return Error("no tray icon");
    icon_ = icon;
    // Counts successful changes after creation; the icon given to create() is not included.
    ++icon_changes_;
    return {};
  }
  Result<void> set_item_label(std::string_view id, std::string_view label) override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    // Changes the stored configuration in place, so items() shows the new label. Only the first
    // item with a matching id is changed.
    for (auto& item : config_.items) {
      if (item.id == id) {
        item.label = std::string(label);
        return {};
      }
    }
    return Error("no menu item with this id");
  }

  void fail(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  bool created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  TrayIcon icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int icon_changes() const {
    std::lock_guard lock(mu_);
    return icon_changes_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mu_);
    return config_.tooltip;
  }
  std::vector<TrayMenuItem> items() const {
    std::lock_guard lock(mu_);
    return config_.items;
  }
  // Plays the user: calls the handlers as the tray would (on this thread).
  void choose(const std::string& id) {
    std::function<void(const std::string&)> h;
    {
      std::lock_guard lock(mu_);
      // The handler is copied under the lock and called after it is released. A handler may
      // therefore call back into the tray, for instance set_icon(), which would deadlock if the
      // mutex were still held.
      h = config_.on_menu;
    }
    // An unset handler is skipped. The id is passed on without checking that such an item exists.
    if (h) h(id);
  }
  void left_click() {
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      h = config_.on_left_click;
    }
    if (h) h();
  }

 private:
  mutable std::mutex mu_;
  bool created_ = false;
  TrayConfig config_;
  TrayIcon icon_;
  int icon_changes_ = 0;
  std::string failure_;
};

// Records messages and answers file dialogs at once with prepared values, so no call waits for a
// user.
class FakeDialogs : public Dialogs {
 public:
  struct Shown {
    MessageKind kind;
    std::string title;
    std::string text;
  };
  Result<void> message(MessageKind kind, const std::string& title,
                       const std::string& text) override {
    std::lock_guard lock(mu_);
    shown_.push_back({kind, title, text});
    return {};
  }
  Result<std::optional<std::vector<std::string>>> open_file(const FileDialogOptions&) override {
    std::lock_guard lock(mu_);
    // The answer is copied and not used up, so later calls get the same one until the test
    // replaces it. Without a prepared answer the result is a success with an empty optional.
    return open_answer_;
  }
  Result<std::optional<std::string>> save_file(const FileDialogOptions&) override {
    std::lock_guard lock(mu_);
    return save_answer_;
  }
  void answer_open(std::optional<std::vector<std::string>> a) {
    std::lock_guard lock(mu_);
    open_answer_ = std::move(a);
  }
  void answer_save(std::optional<std::string> a) {
    std::lock_guard lock(mu_);
    save_answer_ = std::move(a);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  std::optional<std::vector<std::string>> open_answer_;
  std::optional<std::string> save_answer_;
};

// Holds the start-at-login setting as a flag. An injected failure stops the three interface calls
// before they read or change it.
class FakeAutostart : public Autostart {
 public:
  Result<bool> is_enabled() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    return enabled_;
  }
  Result<void> enable() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    enabled_ = true;
    ++writes_;
    return {};
  }
  Result<void> disable() override {
    std::lock_guard lock(mu_);
    if (!failure_.empty()) return Error(failure_);
    enabled_ = false;
    return {};
  }
  // Changes the setting from outside the interface: it works even while a failure is injected and
  // does not touch the write counter.
  void set_enabled(bool on) {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  void fail(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  int writes_ = 0;
  std::string failure_;
};

// Opens nothing; it logs the requests in one list, so their order across the three kinds is kept.
class FakeOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url) override { return note("url " + url); }
  Result<void> open_path(const std::string& path) override { return note("path " + path); }
  Result<void> reveal_item_in_dir(const std::string& path) override {
    return note("reveal " + path);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  // Prefixes tell the kinds apart: revealing "a.txt" is logged as "reveal a.txt", opening it as
  // "path a.txt".
  Result<void> note(std::string what) {
    std::lock_guard lock(mu_);
    opened_.push_back(std::move(what));
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class FakeAppControl : public AppControl {
 public:
  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    // The first exit code wins: after request_exit(3), request_exit(0) leaves 3. The test is for a
    // stored value, so an earlier code of 0 also counts as set.
    if (!code_) code_ = code;
  }
  void request_restart() override {
    std::lock_guard lock(mu_);
    restart_ = true;
    // A restart is also an exit, with code 0 unless one was requested before. After
    // request_exit(3) the code stays 3 and the restart flag is still set.
    if (!code_) code_ = 0;
  }
  std::optional<int> exit_requested() const override {
    std::lock_guard lock(mu_);
    return code_;
  }
  bool restart_requested() const override {
    std::lock_guard lock(mu_);
    return restart_;
  }

 private:
  mutable std::mutex mu_;
  // Empty until an exit or a restart is requested, which keeps "not requested" distinct from code
  // 0.
  std::optional<int> code_;
  bool restart_ = false;
};

}  // namespace quorril::platform::memory
