#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "fixture.h"
#include "history/history.h"
#include "platform/keyboard.h"
#include "settings/settings.h"
#include "shortcuts/cli_dispatch.h"
#include "shortcuts/modifiers.h"
#include "shortcuts/shortcuts.h"

namespace quorril::shortcuts {
namespace {

using testing::ShortcutTest;
using Calls = std::vector<std::string>;

class DispatchTest : public ShortcutTest {
 protected:
  DispatchTest() { (void)trigger_state(app); }
  void send(const cli::CliCommand& c) { dispatch(app, c); }
};

TEST_F(DispatchTest, TranscriptionTogglesWithCooldowns) {
  log::Capture logs;
  send(cli::Transcription{});
  advance(100);
  send(cli::Transcription{});  // 100 ms after the start: still running
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Standard);
  advance(200);
  send(cli::Transcription{});  // 300 ms after the start: stops
  EXPECT_EQ(take_calls(), (Calls{"begin 0", "stop"}));
  EXPECT_FALSE(logs.contains("cooldown"));
  advance(200);
  send(cli::Transcription{});
  EXPECT_TRUE(take_calls().empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "ToggleToTalk start ignored (cooldown after stop)"));
  advance(100);
  send(cli::Transcription{});
  EXPECT_EQ(take_calls(), Calls{"begin 0"});
}

TEST_F(DispatchTest, RequestsAgainstARecordingOfAnotherMode) {
  log::Capture logs;
  send(cli::TranscriptionCommand{});
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Command);
  advance(300);
  send(cli::Transcription{});  // another mode: nothing, no log
  EXPECT_EQ(active_trigger(app), RecordingTrigger::Command);
  llm.command_enabled = false;  // the guard is skipped while one runs
  send(cli::TranscriptionCommand{});
  EXPECT_EQ(take_calls(), (Calls{"begin 2", "stop"}));
  EXPECT_FALSE(logs.contains("Command mode"));
  EXPECT_FALSE(logs.contains("cooldown"));
  advance(300);
  send(cli::TranscriptionCommand{});  // now the guard blocks with its notice
  EXPECT_EQ(take_calls(), (Calls{"overlay show", "overlay hide"}));
  EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
}

TEST_F(DispatchTest, LlmModeSwitchesBeforeStartingAndStopsItsOwnRecording) {
  send(cli::LlmMode{2});
  advance(300);
  send(cli::LlmMode{2});
  EXPECT_EQ(take_calls(), (Calls{"switch 1", "begin 1", "switch 1", "stop"}));
  advance(300);
  send(cli::LlmMode{4});  // only two modes: blocked with the event
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(app.recorded_events()->count("llm-mode-not-configured"), 1u);
}

TEST_F(DispatchTest, SimpleVariants) {
  log::Capture logs;
  auto events = app.recorded_events();
  send(cli::Cancel{});  // nothing runs: nothing happens
  send(cli::LlmTransform{3});
  send(cli::LlmTransform{0});  // index 0 as for n = 1
  send(cli::VoiceMode{});
  send(cli::VoiceMode{});  // no 50 ms gate here
  send(cli::Quit{});
  send(cli::Import{"a.quorril", cli::ImportStrategy::Merge});
  send(cli::Transcribe{"a.wav"});
  EXPECT_EQ(take_calls(), (Calls{"transform 2", "transform 0", "exit 0"}));
  EXPECT_EQ(events->count("voice-mode-toggle-requested"), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "cli_dispatch::dispatch called with Import; handled separately"));
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "cli_dispatch::dispatch called with Transcribe; handled separately"));
  send(cli::Transcription{});
  send(cli::Cancel{});
  EXPECT_EQ(take_calls(), (Calls{"begin 0", "cancel"}));
  EXPECT_EQ(active_trigger(app), RecordingTrigger::None);
}

TEST_F(DispatchTest, PasteLastReadsTheCurrentStoreAndRunsOneAtATime) {
  log::Capture logs;
  settings::AppSettings s;
  s.persist_history = true;
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  send(cli::PasteLast{});  // no history.json
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Paste last transcript: no transcript available (History is empty)"));
  history::HistoryData h;
  h.entries = {{2, 100, "newest"}, {1, 90, "older"}};
  h.next_id = 3;
  ASSERT_TRUE(history::save_history(app, h).ok());
  hold_paste = true;  // the first paste is still running
  send(cli::PasteLast{});
  send(cli::PasteLast{});
  EXPECT_EQ(take_calls(), Calls{"paste newest"});
  EXPECT_TRUE(
      logs.contains(log::Level::Debug, "Paste last transcript: already running, request ignored"));
  shortcut_dependencies(app).paste_last_flag(app).store(false);
  // The in-memory store when persistence is off.
  s.persist_history = false;
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  history::replace_in_memory_history(app, {{{7, 1, "from memory"}}, 8});
  send(cli::PasteLast{});
  EXPECT_EQ(take_calls(), Calls{"paste from memory"});
}

TEST_F(DispatchTest, ConcurrentPasteRequestsStartOnePaste) {
  history::replace_in_memory_history(app, {{{1, 1, "t"}}, 2});
  hold_paste = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { paste_last_transcript(app); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(take_calls(), Calls{"paste t"});
}

TEST_F(DispatchTest, ModifierWaitEndsOnReleaseOrAfterTwoSeconds) {
  log::Capture logs;
  const auto t0 = app.clock()->steady_now();
  EXPECT_TRUE(wait_for_modifiers_released(app));
  EXPECT_EQ(app.clock()->steady_now(), t0);  // nothing held: at once
  keyboard->press(platform::vk::kRShift);
  // Held for ever: gives up after 2 s and says so, so that no paste is sent.
  EXPECT_FALSE(wait_for_modifiers_released(app));
  auto waited = app.clock()->steady_now() - t0;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::milliseconds(2016 + 1));
  EXPECT_TRUE(logs.contains("Timed out waiting for physical modifiers to be released"));
  for (uint16_t key :
       {platform::vk::kRControl, platform::vk::kLMenu, platform::vk::kLWin, platform::vk::kRWin}) {
    keyboard->release_all();
    keyboard->press(key);
    EXPECT_GT(app.clock()->steady_now() - t0, std::chrono::seconds(0));
    const auto before = app.clock()->steady_now();
    EXPECT_FALSE(wait_for_modifiers_released(app));
    EXPECT_GE(app.clock()->steady_now() - before, std::chrono::seconds(2)) << key;
  }

  // Ctrl released first, Space of Ctrl+Space still down: on X11 the keyboard
  // is still this program's, a paste sent now would never reach the
  // application. It waits for that key like for a modifier.
  keyboard->release_all();
  auto grab = std::make_shared<platform::memory::FakeKeyGrab>();
  app.state().manage<platform::KeyGrab>(grab);
  EXPECT_TRUE(wait_for_modifiers_released(app));
  grab->reserved_down = true;
  const auto before = app.clock()->steady_now();
  EXPECT_FALSE(wait_for_modifiers_released(app));
  EXPECT_GE(app.clock()->steady_now() - before, std::chrono::seconds(2));
  grab->reserved_down = false;
  EXPECT_TRUE(wait_for_modifiers_released(app));
}

}  // namespace
}  // namespace quorril::shortcuts
