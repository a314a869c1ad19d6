// A test context for the shortcut system: an application handle with a
// manual clock and recorded events, a scripted keyboard, and dependencies
// that record what the shortcut system asked of them and run workers inline.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/fs.h"
#include "core/log.h"
#include "history/history.h"
#include "platform/memory/fake_keyboard.h"
#include "shortcuts/dependencies.h"

namespace quorril::shortcuts::testing {

class ShortcutTest : public ::testing::Test {
 protected:
  // The fixture itself, registered in the handle for the entries to reach.
  struct Self {
    ShortcutTest* test;
  };
  static ShortcutTest& self(const AppHandle& a) { return *a.state().get<Self>()->test; }

  ShortcutTest() : app(AppHandle::for_test(dir.path())) {
    keyboard = std::make_shared<platform::memory::FakeKeyboard>();
    app.state().manage<platform::KeyboardState>(keyboard);
    app.state().manage(std::make_shared<Self>(Self{this}));
    set_shortcut_dependencies(app, recording_dependencies());
    shortcut_dependencies(app).paste_last_flag(app).store(false);
    history::replace_in_memory_history(app, {});
    log::set_max_level(log::Level::Debug);
  }

  // Entries that record what the shortcut system asked for; work meant for
  // later runs inline after the delay has passed on the manual clock.
  static ShortcutDependencies recording_dependencies() {
    ShortcutDependencies n;
    n.run_later = [](const AppHandle& a, std::chrono::milliseconds delay,
                     std::function<void()> work) {
      if (delay.count() > 0) a.clock()->sleep_for(delay);
      work();
    };
    n.begin_recording = [](const AppHandle& a, ProcessingMode mode) {
      self(a).record("begin " + std::to_string(static_cast<int>(mode)));
      return !self(a).refuse_start;
    };
    n.stop_and_transcribe = [](const AppHandle& a) {
      self(a).record("stop");
      return true;
    };
    n.cancel_audio_recording = [](const AppHandle& a) { self(a).record("cancel"); };
    n.switch_active_mode = [](const AppHandle& a, size_t i, bool flash) {
      self(a).record("switch " + std::to_string(i) + (flash ? " flash" : ""));
    };
    n.start_selection_transform = [](const AppHandle& a, size_t i) {
      self(a).record("transform " + std::to_string(i));
    };
    n.show_recording_overlay_if_enabled = [](const AppHandle& a) { self(a).record("overlay show"); };
    n.hide_overlay_when_idle = [](const AppHandle& a) { self(a).record("overlay hide"); };
    n.load_llm_settings = [](const AppHandle& a) { return self(a).llm; };
    n.request_exit = [](const AppHandle& a, int code) {
      self(a).record("exit " + std::to_string(code));
    };
    n.paste_last_transcription = [](const AppHandle& a, const std::string& text) {
      self(a).record("paste " + text);
      if (!self(a).hold_paste) shortcut_dependencies(a).paste_last_flag(a).store(false);
    };
    return n;
  }

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
  void advance(int ms) { app.manual_clock()->advance(std::chrono::milliseconds(ms)); }
  // Language-model settings in which every mode runs.
  static LlmSettingsView all_configured() {
    LlmSettingsView s;
    s.onboarding_completed = true;
    s.enabled = true;
    s.modes = {{"General", "fix {{TRANSCRIPT}}", ""}, {"Mail", "mail {{TRANSCRIPT}}", ""}};
    s.command_enabled = true;
    s.command_model = "llama";
    return s;
  }

  fs::TempDir dir;
  AppHandle app;
  std::shared_ptr<platform::memory::FakeKeyboard> keyboard;
  LlmSettingsView llm = all_configured();
  bool hold_paste = false;
  bool refuse_start = false;  // begin_recording refuses (a session still runs)
  std::mutex mu;
  std::vector<std::string> calls;
};

}  // namespace quorril::shortcuts::testing
