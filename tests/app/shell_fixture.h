// A headless application for shell tests: a test context with the
// in-memory shell (windows, one monitor, a real main-thread queue, tray,
// dialogs, process control, start at login), a key-value store service and
// captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <thread>

#include "core/app.h"
#include "core/fs.h"
#include "core/kv_store.h"
#include "core/log.h"
#include "overlay/overlay.h"
#include "platform/memory/fake_main_thread.h"
#include "platform/memory/fake_screen.h"
#include "platform/memory/fake_shell.h"
#include "platform/memory/fake_windows.h"
#include "settings/settings.h"

namespace quorril::testing {

// A clock whose sleeps end only when the test moves it past their end, so a
// test decides exactly when a delayed step runs. Thread-safe.
class GatedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_));
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    auto until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until; });
    --sleepers_;
  }
  // Ends when the test has moved the clock past `d` or `done()` holds
  // (checked every 2 ms of real time).
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::nanoseconds d, const std::function<bool()>& done) override {
    std::chrono::nanoseconds until;
    {
      std::lock_guard own(mu_);
      until = now_ + d;
      ++sleepers_;
      cv_.notify_all();
    }
    while (!done()) {
      {
        std::lock_guard own(mu_);
        if (now_ >= until) break;
      }
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    std::lock_guard own(mu_);
    --sleepers_;
    return done();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (real time, at most 2 s) until `n` threads sleep on this clock.
  bool wait_for_sleepers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] { return sleepers_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds now_{0};
  int sleepers_ = 0;
};

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture() : app(AppHandle::for_test(dir.path())) {
    if (auto made = fs::create_dir_all(dir.path() / "app_data"); !made.ok())
      throw std::runtime_error(made.error().full());
    auto& st = app.state();
    st.manage<platform::WindowService>(windows);
    st.manage<platform::Screen>(screen);
    st.manage<platform::MainThread>(main);
    st.manage<platform::Tray>(tray);
    st.manage<platform::Dialogs>(dialogs);
    st.manage<platform::AppControl>(control);
    st.manage<platform::Autostart>(autostart);
    st.manage(std::make_shared<KvStoreService>(std::chrono::milliseconds(5)));
    screen->set_monitors({{0, 0, 1920, 1080, 1.0}});
    screen->set_cursor(platform::Point{100, 100});
  }
  ~ShellFixture() override {
    app.tasks().stop();
    if (auto s = app.state().get<overlay::OverlayState>()) s->stop();
    main->drain();
  }

  // Changes one setting on disk.
  void set(const std::function<void(settings::AppSettings&)>& change) {
    auto s = settings::load_settings(app);
    change(s);
    ASSERT_TRUE(settings::save_settings(app, s).ok());
  }

  // Waits (real time) until `cond` holds, draining the main queue between
  // checks; delayed tasks finish within this time.
  template <typename F>
  bool eventually(F cond, int ms = 2000) {
    for (int i = 0; i < ms / 5; ++i) {
      main->drain();
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  fs::TempDir dir;
  AppHandle app;
  std::shared_ptr<platform::memory::FakeWindows> windows =
      std::make_shared<platform::memory::FakeWindows>();
  std::shared_ptr<platform::memory::FakeScreen> screen =
      std::make_shared<platform::memory::FakeScreen>();
  std::shared_ptr<platform::memory::FakeMainThread> main =
      std::make_shared<platform::memory::FakeMainThread>();
  std::shared_ptr<platform::memory::FakeTray> tray = std::make_shared<platform::memory::FakeTray>();
  std::shared_ptr<platform::memory::FakeDialogs> dialogs =
      std::make_shared<platform::memory::FakeDialogs>();
  std::shared_ptr<platform::memory::FakeAppControl> control =
      std::make_shared<platform::memory::FakeAppControl>();
  std::shared_ptr<platform::memory::FakeAutostart> autostart =
      std::make_shared<platform::memory::FakeAutostart>();
  log::Capture logs;
};

}  // namespace quorril::testing
