// A test context for the shortcut system: an application handle with a
// manual clock and recorded events, a scripted keyboard, and neighbours that
// record what the shortcut system asked of them and run workers inline.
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
#include "shortcuts/neighbours.h"

namespace quorril::shortcuts::testing {

class ShortcutTest : public ::testing::Test {
 protected:
  ShortcutTest() : app(AppHandle::for_test(dir.path())) {
    keyboard = std::make_shared<platform::memory::FakeKeyboard>();
    app.state().manage<platform::KeyboardState>(keyboard);
    Neighbours& n = neighbours(app);
    n.spawn = [](std::function<void()> work) { work(); };
    n.begin_recording = [this](const AppHandle&, ProcessingMode mode) {
      record("begin " + std::to_string(static_cast<int>(mode)));
      return !refuse_start;
    };
    n.stop_and_transcribe = [this](const AppHandle&) {
      record("stop");
      return true;
    };
    n.cancel_audio_recording = [this](const AppHandle&) { record("cancel"); };
    n.switch_active_mode = [this](const AppHandle&, size_t i, bool flash) {
      record("switch " + std::to_string(i) + (flash ? " flash" : ""));
    };
    n.start_selection_transform = [this](const AppHandle&, size_t i) {
      record("transform " + std::to_string(i));
    };
    n.show_recording_overlay_if_enabled = [this](const AppHandle&) { record("overlay show"); };
    n.hide_overlay_when_idle = [this](const AppHandle&) { record("overlay hide"); };
    n.load_llm_settings = [this](const AppHandle&) { return llm; };
    n.request_exit = [this](const AppHandle&, int code) { record("exit " + std::to_string(code)); };
    n.paste_last_transcription = [this](const AppHandle& a, const std::string& text) {
      record("paste " + text);
      if (!hold_paste) neighbours(a).paste_last_in_progress->store(false);
    };
    neighbours(app).paste_last_in_progress->store(false);
    history::replace_in_memory_history(app, {});
    log::set_max_level(log::Level::Debug);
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
