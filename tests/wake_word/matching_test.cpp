/*
 * Speaks phrases to handle_wake_word while the fixture plays the rest of the application. hear()
 * builds the phrase list from the settings and the fixture's llm view, normalizes the text and
 * passes both on. The injected hooks find the fixture again through the app handle and, like the
 * fake input sessions, append what they were asked to do to one shared calls list. A test sets
 * recording, produced, start_ok or llm first, speaks, then compares that list, the active trigger,
 * the events and the logs. The list keeps growing, so a test clears it between phrases.
 */
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/log.h"
#include "platform/input.h"
#include "settings/settings.h"
#include "shortcuts/shortcuts.h"
#include "wake_word/types.h"
#include "utils/input_session.h"
#include "wake_word/wake_word.h"

namespace quorril::wake_word {
namespace {

using Calls = std::vector<std::string>;

// Writes key presses into the fixture's list instead of sending them. The fail flag is copied at
// construction, so an open session keeps the value it was opened with.
class FakeSession : public platform::InputSession {
 public:
  explicit FakeSession(Calls* calls, bool fail) : calls_(calls), fail_(fail) {}
  Result<void> key(uint16_t vk, platform::KeyDirection d) override {
    // A failing press returns before it is recorded, so it can be seen in the log but not in
    // calls.
    if (fail_) return Error("no display");
    calls_->push_back("key " + std::to_string(vk) +
                      (d == platform::KeyDirection::Click ? " click" : ""));
    return {};
  }
  // Succeeds without leaving a trace, so typed text would go unnoticed in calls.
  Result<void> text(std::string_view) override { return {}; }

 private:
  Calls* calls_;
  bool fail_;
};

class FakeInjector : public platform::InputInjector {
 public:
  explicit FakeInjector(Calls* calls) : calls_(calls) {}
  Result<std::unique_ptr<platform::InputSession>> open_session() override {
    return std::unique_ptr<platform::InputSession>(std::make_unique<FakeSession>(calls_, fail));
  }
  bool fail = false;

 private:
  Calls* calls_;
};

class WakeWordTest : public ::testing::Test {
 protected:
  WakeWordTest() : app(AppHandle::for_test(dir.path())) {
    // The log assertions below look for Info lines, which a stricter level would drop.
    log::set_max_level(log::Level::Debug);
    llm.onboarding_completed = true;
    llm.enabled = true;
    llm.command_enabled = true;
    llm.command_model = "m";
    // The third field is the wake phrase; the phrase order test finds it in the list.
    llm.modes = {{"General", "p", "jovrek general"}};
    injector = std::make_shared<FakeInjector>(&calls);
    app.state().manage<platform::InputInjector>(injector);
    // The fixture itself, reached by the entries through the handle.
    app.state().manage(std::make_shared<Self>(Self{this}));
    shortcuts::ShortcutDependencies n;
    // Delayed work runs at once on the calling thread, whatever the delay, so its effects are
    // already in calls when hear() returns.
    n.run_later = [](const AppHandle&, std::chrono::milliseconds, std::function<void()> w) {
      w();
    };
    // Copies llm at each call, so a change made by a test counts from the next phrase on.
    n.load_llm_settings = [](const AppHandle& a) { return self(a).llm; };
    n.recording_active = [](const AppHandle& a) { return self(a).recording; };
    n.begin_recording = [](const AppHandle& a, ProcessingMode m) {
      // The mode is written as its enum value: a plain recording gives "begin 0", a prompt mode
      // "begin 1". The entry is made even when start_ok is false.
      self(a).calls.push_back("begin " + std::to_string(static_cast<int>(m)));
      return self(a).start_ok;
    };
    n.stop_and_transcribe = [](const AppHandle& a) {
      self(a).calls.push_back("stop");
      // Tells the caller whether a transcription came out; the submit phrase presses Enter only if
      // it did.
      return self(a).produced;
    };
    n.cancel_audio_recording = [](const AppHandle& a) { self(a).calls.push_back("cancel"); };
    n.switch_active_mode = [](const AppHandle& a, size_t i, bool) {
      self(a).calls.push_back("switch " + std::to_string(i));
    };
    n.set_wake_word_started = [](const AppHandle& a, bool v) {
      self(a).calls.push_back(v ? "started" : "not started");
    };
    n.set_trailing_wake_phrase = [](const AppHandle& a, const std::string& p) {
      self(a).calls.push_back("trailing " + p);
    };
    n.show_recording_overlay_if_enabled = [](const AppHandle& a) {
      self(a).calls.push_back("overlay");
    };
    shortcuts::set_shortcut_dependencies(app, n);
  }
  // The state store hands entries out by type and holds them by shared_ptr. The wrapper lets it
  // own this small struct while the fixture itself stays with the test framework.
  struct Self {
    WakeWordTest* test;
  };
  static WakeWordTest& self(const AppHandle& a) { return *a.state().get<Self>()->test; }
  // Returns true when a phrase was dealt with, which includes a refused start and a blocked
  // command, and false when the text holds no phrase that fits the current state.
  bool hear(const std::string& text) {
    auto phrases = build_wake_word_phrases(settings::load_settings(app), llm);
    return handle_wake_word(app, text, normalize_phrase(text), phrases, "segment");
  }

  // Must stay ahead of app, whose initializer takes its path: members are built in declaration
  // order and destroyed in reverse, so the directory also outlives the handle.
  fs::TempDir dir;
  AppHandle app;
  shortcuts::LlmSettingsView llm;
  std::shared_ptr<FakeInjector> injector;
  Calls calls;
  // No hook updates this. A test sets it by hand, and it stays set after a stop or cancel.
  bool recording = false;
  bool produced = true;
  bool start_ok = true;  // begin_recording installs a recorder
};

// "thank you jovrek" leads with three words; the other five have two each and keep the order in
// which they were collected.
TEST_F(WakeWordTest, PhraseOrderIsMostWordsFirstThenCollectionOrder) {
  settings::AppSettings s;
  std::vector<std::string> order;
  for (const auto& p : build_wake_word_phrases(s, llm)) order.push_back(p.phrase);
  EXPECT_EQ(order,
            (std::vector<std::string>{"thank you jovrek", "ok jovrek", "jovrek general",
                                      "jovrek command", "jovrek cancel", "jovrek validate"}));
  // A blank cancel phrase drops out, and so does a mode with an empty phrase: six phrases less
  // one, plus none, makes five.
  s.wake_word_cancel = "  ";
  llm.modes.push_back({"Empty", "p", ""});
  auto phrases = build_wake_word_phrases(s, llm);
  EXPECT_EQ(phrases.size(), 5u);
  // LlmMode carries the position in llm.modes, the same number that "switch 0" shows when the
  // phrase is spoken.
  EXPECT_EQ(phrases[2], (WakeWordPhrase{"jovrek general", LlmMode{0}}));
  EXPECT_EQ(phrases[3], (WakeWordPhrase{"jovrek command", Record{ProcessingMode::Command}}));
}

TEST_F(WakeWordTest, WordToleranceByLength) {
  struct Case {
    const char* heard;
    const char* expected;
    bool match;
  } cases[] = {{"comand", "command", true},
               {"o", "ok", false},
               {"ok", "ok", true},
               {"validat", "validate", true},
               {"valydatte", "validate", true},
               {"vlydatte", "validate", false},
               {"jovrak", "jovrek", true},
               {"jivrak", "jovrek", false},
               {"cat", "car", false},
               {"\xC3\xA9t\xC3\xA9", "ete", false},
               {"stra\xC3\x9F"
                "e",
                "strasse", false},
               {"stra\xC3\x9F"
                "e",
                "strase", true}};
  for (const auto& c : cases)
    EXPECT_EQ(words_match(c.heard, c.expected), c.match) << c.heard << " / " << c.expected;
}

TEST_F(WakeWordTest, RecordPhraseInsideATranscriptStartsAPlainRecording) {
  log::Capture logs;
  auto events = app.recorded_events();
  // Normalizing gives "hey ok jovrek go", so the phrase is found in the middle of other words.
  EXPECT_TRUE(hear("Hey, OKAY Jovrek, go"));
  EXPECT_EQ(calls, (Calls{"started", "begin 0"}));
  EXPECT_EQ(shortcuts::active_trigger(app), shortcuts::RecordingTrigger::Standard);
  EXPECT_EQ(events->count("wake-word-detected"), 1u);
  // The log quotes the text as heard, not its normalized form.
  EXPECT_TRUE(logs.contains(
      log::Level::Info, "Wake word detected (segment): \"Hey, OKAY Jovrek, go\" -> mode Standard"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Recording triggered by wake word (mode: Standard)"));
  calls.clear();
  recording = true;
  EXPECT_FALSE(hear("ok jovrek"));  // a start phrase while recording
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(hear("nothing to see"));
  EXPECT_FALSE(hear(""));
}

// The record phrase claims the trigger before its start: a shortcut whose
// start is underway keeps its trigger, and a start that is refused leaves
// the trigger as it found it.
TEST_F(WakeWordTest, RecordPhraseClaimsTheTriggerBeforeStarting) {
  shortcuts::set_active_trigger(app, shortcuts::RecordingTrigger::Command);
  EXPECT_TRUE(hear("ok jovrek"));
  EXPECT_EQ(calls, Calls{});  // nothing started beside the shortcut's start
  EXPECT_EQ(shortcuts::active_trigger(app), shortcuts::RecordingTrigger::Command);

  shortcuts::set_active_trigger(app, shortcuts::RecordingTrigger::None);
  start_ok = false;
  EXPECT_TRUE(hear("ok jovrek"));
  // The started flag goes up before the recording begins, so a refused start has to take it back.
  EXPECT_EQ(calls, (Calls{"started", "begin 0", "not started"}));
  EXPECT_EQ(shortcuts::active_trigger(app), shortcuts::RecordingTrigger::None);
}

TEST_F(WakeWordTest, StatePassesOverAMatchThatDoesNotFit) {
  recording = true;
  shortcuts::set_active_trigger(app, shortcuts::RecordingTrigger::Standard);
  // The start phrase comes first in the text but does not fit a running recording, so the search
  // goes on to the cancel phrase.
  EXPECT_TRUE(hear("ok jovrek jovrek cancel"));
  EXPECT_EQ(calls, (Calls{"cancel"}));
  EXPECT_EQ(shortcuts::active_trigger(app), shortcuts::RecordingTrigger::None);
}

TEST_F(WakeWordTest, PromptModeAndGuardedCommandPhrases) {
  auto events = app.recorded_events();
  EXPECT_TRUE(hear("jovrek general"));
  EXPECT_EQ(calls, (Calls{"switch 0", "started", "begin 1"}));
  EXPECT_EQ(shortcuts::active_trigger(app), shortcuts::RecordingTrigger::Llm);
  calls.clear();
  // Drops the events of the first phrase, so the zero count below speaks for the second one alone.
  events->take();
  // The phrase stays in the list with the command feature off; the refusal happens when it is
  // handled.
  llm.command_enabled = false;
  EXPECT_TRUE(hear("jovrek command"));  // blocked: the notice, no detection event
  EXPECT_EQ(calls, (Calls{"overlay"}));
  EXPECT_EQ(events->count("wake-word-detected"), 0u);
  EXPECT_EQ(events->count("command-disabled"), 1u);
}

TEST_F(WakeWordTest, ValidateAndSubmitFinishTheRecording) {
  recording = true;
  shortcuts::set_active_trigger(app, shortcuts::RecordingTrigger::Standard);
  EXPECT_TRUE(hear("jovrek validate"));
  // The trailing phrase is handed over before the stop, so it is already set when transcription
  // starts.
  EXPECT_EQ(calls, (Calls{"not started", "trailing jovrek validate", "stop"}));
  EXPECT_EQ(shortcuts::active_trigger(app), shortcuts::RecordingTrigger::None);
  // The trigger is None from here on while recording is still true, and the submit phrase works
  // all the same.
  calls.clear();
  const auto t0 = app.clock()->steady_now();
  EXPECT_TRUE(hear("Thank you, Jovrik."));
  // The trailing phrase is the configured one, not the misheard "Jovrik". Key 13 is the virtual
  // key code of Enter.
  EXPECT_EQ(calls, (Calls{"not started", "trailing thank you jovrek", "stop", "key 13 click"}));
  // Submitting takes exactly 200 ms on the app's clock, an equality that a running real clock
  // could not be held to.
  EXPECT_EQ(app.clock()->steady_now() - t0, std::chrono::milliseconds(200));
  calls.clear();
  produced = false;
  log::Capture logs;
  EXPECT_TRUE(hear("thank you jovrek"));
  EXPECT_EQ(calls, (Calls{"not started", "trailing thank you jovrek", "stop"}));
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Submit wake word: no transcription produced, skipping Enter"));
  calls.clear();
  produced = true;
  injector->fail = true;
  // The session opened for the earlier Enter copied fail as false. Shutting it down makes the next
  // press open a new session, which fails.
  utils::shutdown_input_session(app);
  EXPECT_TRUE(hear("thank you jovrek"));
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "Failed to simulate Enter key: Failed to press Enter: no display"));
}

}  // namespace
}  // namespace quorril::wake_word
